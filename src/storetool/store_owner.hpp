// Run as root on a store that another user owns (the service's store belongs
// to the service's user), the tool gives what it creates there to that user
// and group: a directory left to root would keep the server from storing
// tiles below it. Run as anyone else, or on a store root owns, it does nothing.
#pragma once
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace tileproxy::storetool {

class StoreOwner {
 public:
  // Looks at the owner of the store's top directory once.
  explicit StoreOwner(const std::string& root);

  // Before a write of the file at path (below the store's top): notes which
  // of its directories are not there yet.
  void BeforeWrite(const std::string& path);
  // After the write succeeded: gives the file and those directories to the
  // store's owner. "" or what could not be given, and why.
  std::string AfterWrite(const std::string& path);

 private:
  bool active_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  size_t rootLength_ = 0;
  std::unordered_set<std::string> present_;  // directories seen, so each is looked at once
  std::vector<std::string> missing_;
};

}  // namespace tileproxy::storetool
