/*
 * Turns the environment's text into one process-wide count of seconds, left unchanged when parsing
 * fails, from which the retry delay is derived.
 */
#include "provider/tile_ttl.hpp"

#include <algorithm>
#include <cstdlib>

#include "settings/env_number.hpp"

namespace tileproxy::provider {
namespace detail {
int64_t ttl = 0;
}  // namespace detail

using detail::ttl;

std::optional<std::string> ApplyTileTTL(const char* text) {
  uint64_t seconds = 0;
  if (auto err = settings::ParseWholeNumber(kTileTTLEnv, text, 1, kMaxTileTTL, "seconds", seconds)) return err;
  ttl = static_cast<int64_t>(seconds);
  return std::nullopt;
}

std::optional<std::string> LoadTileTTL() { return ApplyTileTTL(std::getenv(std::string(kTileTTLEnv).c_str())); }

// A TTL of 600 gives 60 seconds; below 100, or unset, the floor of 10 applies.
std::chrono::seconds RetryAfterFailure() { return std::chrono::seconds(std::max<int64_t>(ttl / 10, 10)); }

}  // namespace tileproxy::provider
