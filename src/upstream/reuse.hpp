// Whether upstream connections outlive their fetch (TILEPROXY_UPSTREAM_REUSE):
// off (one connection per fetch, closed after it, nothing resumed), keepalive
// (kept connections and resumed TLS sessions per host, HTTP/1.1) or http2 (the
// same, multiplexed over HTTP/2 where the source offers it by ALPN). The client
// reads the policy for each fetch; it is set once, before the first.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::upstream {

inline constexpr std::string_view kReuseEnv = "TILEPROXY_UPSTREAM_REUSE";

enum class Reuse { Off, KeepAlive, Http2 };

struct ReusePolicy {
  Reuse mode = Reuse::Off;
  // Idle connections kept per host: as many as a browser opens to one host, so
  // one map view's fetches to a server all find a connection the next time.
  size_t idlePerHost = 6;
  // An idle connection is closed after this, before the 60 s that CDNs and an
  // nginx upstream keep-alive default to (75 s for nginx's own clients): a
  // connection is never reused at the moment the source gives up on it.
  std::chrono::seconds idleTime{30};

  bool Keeps() const { return mode != Reuse::Off; }
};

// The setting's text (nullptr: unset); unset and "" are off. An error text
// naming the setting for anything else.
std::optional<std::string> ParseReuse(const char* text, Reuse& out);
// Reads TILEPROXY_UPSTREAM_REUSE and makes it the policy.
std::optional<std::string> LoadReuse();

// Read by every fetch and by the fetch threads: set it before the first fetch
// (start-up, or a test), as what a fetch under way already has stays.
ReusePolicy Policy();
void SetPolicy(const ReusePolicy& policy);

}  // namespace tileproxy::upstream
