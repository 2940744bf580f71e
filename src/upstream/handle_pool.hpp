// Easy handles kept by one fetch thread for its next fetches. A handle comes
// back reset to libcurl's defaults, so a fetch sees nothing of the one before
// it: no option, no header list, no proxy, no limit. What reset keeps (its
// buffers, and a TLS session cache that each fetch turns off) is what saves
// the allocations of a new handle.
#pragma once
#include <cstddef>
#include <vector>

#include <curl/curl.h>

namespace tileproxy::upstream {

class HandlePool {
 public:
  explicit HandlePool(size_t keep) : keep_(keep) {}
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle with libcurl's default options; nullptr when libcurl can't make one.
  CURL* Take();
  // Takes back a handle that is in no multi handle; past the ceiling it is freed.
  void Give(CURL* easy);

  size_t Idle() const { return idle_.size(); }

 private:
  size_t keep_;
  std::vector<CURL*> idle_;
};

}  // namespace tileproxy::upstream
