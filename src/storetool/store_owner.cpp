/*
 * Notes which directories a write is about to create and afterwards hands them, with the file, to
 * the owner of the store's top directory. BeforeWrite and AfterWrite go in pairs around one write
 * and share missing_; after a failed write AfterWrite is left out, and the next BeforeWrite clears
 * the list.
 */
#include "storetool/store_owner.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tileproxy::storetool {

StoreOwner::StoreOwner(const std::string& root) {
  struct stat st;
  if (::geteuid() != 0 || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid == 0 && st.st_gid == 0) return;
  active_ = true;
  uid_ = st.st_uid;
  gid_ = st.st_gid;
  rootLength_ = root.size();
}

void StoreOwner::BeforeWrite(const std::string& path) {
  missing_.clear();
  if (!active_) return;
  // Each directory between the top and the file, nearest the top first.
  for (size_t slash = path.find('/', rootLength_ + 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // With the top at /s, the path /s/osm/3.png gives only /s/osm: the search starts behind the
    // slash that follows the top.
    std::string dir = path.substr(0, slash);
    if (present_.count(dir)) continue;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) present_.insert(dir);
    else missing_.push_back(dir);
  }
}

std::string StoreOwner::AfterWrite(const std::string& path) {
  if (!active_) return "";
  std::string failed;
  missing_.push_back(path);
  for (const std::string& p : missing_) {
    if (::lchown(p.c_str(), uid_, gid_) != 0 && failed.empty())
      failed = p + ": can't give it to the store's owner " + std::to_string(uid_) + ":" + std::to_string(gid_) + " (" +
               std::strerror(errno) + ")";
    if (p != path) present_.insert(p);
  }
  missing_.clear();
  return failed;
}

}  // namespace tileproxy::storetool
