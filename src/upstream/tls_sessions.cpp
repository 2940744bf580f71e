/*
 * Keeps one libcurl share handle per host, made on first request, through which that host's
 * transfers can share TLS sessions.
 */
#include "upstream/tls_sessions.hpp"

namespace tileproxy::upstream {

TlsSessions::~TlsSessions() {
  for (auto& [host, share] : shares_) curl_share_cleanup(share);
}

CURLSH* TlsSessions::For(std::string_view host) {
  for (auto& [name, share] : shares_)
    if (name == host) return share;
  // Nothing is evicted: at the ceiling, new hosts get nullptr while known ones are still found.
  if (shares_.size() >= kMaxHosts) return nullptr;
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  shares_.emplace_back(std::string(host), share);
  return share;
}

}  // namespace tileproxy::upstream
