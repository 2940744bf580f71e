// TLS session caches for fetches that resume their sessions, one per upstream
// host: libcurl files a session under the host it was made with and offers it
// to that host alone, and with a cache of its own no host pushes another's
// sessions out. Belongs to one fetch thread: no lock.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace tileproxy::upstream {

class TlsSessions {
 public:
  TlsSessions() = default;
  ~TlsSessions();
  TlsSessions(const TlsSessions&) = delete;
  TlsSessions& operator=(const TlsSessions&) = delete;

  // The cache for host, made on first use. nullptr past kMaxHosts or when
  // libcurl can't make one: that host's handshakes then start from nothing.
  CURLSH* For(std::string_view host);

  // Far more than the table's hosts (16), so only a runaway list is refused.
  static constexpr size_t kMaxHosts = 64;

 private:
  // A few hosts: a scan beats a hash.
  std::vector<std::pair<std::string, CURLSH*>> shares_;
};

}  // namespace tileproxy::upstream
