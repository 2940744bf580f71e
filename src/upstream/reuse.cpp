/*
 * Holds the process-wide reuse policy as three separate atomics: LoadReuse parses the environment
 * text and stores the outcome through SetPolicy, and Policy gathers the parts into a copy for its
 * caller.
 */
#include "upstream/reuse.hpp"

#include <atomic>
#include <cstdlib>

namespace tileproxy::upstream {
namespace {

// Each part on its own: a test sets the policy while idle fetch threads look at it.
std::atomic<Reuse> mode{Reuse::Off};
std::atomic<size_t> idlePerHost{ReusePolicy{}.idlePerHost};
std::atomic<int64_t> idleSeconds{ReusePolicy{}.idleTime.count()};

}  // namespace

// Matching is exact, so "HTTP2" is refused; on an error out keeps its earlier value.
std::optional<std::string> ParseReuse(const char* text, Reuse& out) {
  std::string_view t = text ? text : "";
  if (t.empty() || t == "off") out = Reuse::Off;
  else if (t == "keepalive") out = Reuse::KeepAlive;
  else if (t == "http2") out = Reuse::Http2;
  else return std::string(kReuseEnv) + " must be off, keepalive or http2, not \"" + std::string(t) + "\"";
  return std::nullopt;
}

std::optional<std::string> LoadReuse() {
  ReusePolicy p;
  // An error returns before SetPolicy, so the policy in force stays.
  if (auto err = ParseReuse(std::getenv(std::string(kReuseEnv).c_str()), p.mode)) return err;
  SetPolicy(p);
  return std::nullopt;
}

// The three loads are not one snapshot: during a SetPolicy the copy may mix old and new parts.
ReusePolicy Policy() {
  ReusePolicy p;
  p.mode = mode.load(std::memory_order_relaxed);
  p.idlePerHost = idlePerHost.load(std::memory_order_relaxed);
  p.idleTime = std::chrono::seconds(idleSeconds.load(std::memory_order_relaxed));
  return p;
}

void SetPolicy(const ReusePolicy& p) {
  mode.store(p.mode, std::memory_order_relaxed);
  idlePerHost.store(p.idlePerHost, std::memory_order_relaxed);
  idleSeconds.store(p.idleTime.count(), std::memory_order_relaxed);
}

}  // namespace tileproxy::upstream
