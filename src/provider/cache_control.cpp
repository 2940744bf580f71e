/*
 * Builds the tile caching field once from the environment and keeps it in one static string,
 * handed out by reference without a lock, so loading has to finish before other threads read it.
 */
#include "provider/cache_control.hpp"

#include <cstdint>

#include "settings/env_number.hpp"

namespace tileproxy::provider {
namespace {

// Caches take any larger age as this one (2^31 seconds, some 68 years).
constexpr uint64_t kMaxAgeLimit = uint64_t{1} << 31;

std::string& cacheControl() {
  static std::string value;
  return value;
}

}  // namespace

std::optional<std::string> LoadTileMaxAge() {
  // Lies above kMaxAgeLimit, so 0 stays a real setting: "public, max-age=0".
  constexpr uint64_t kUnset = UINT64_MAX;
  uint64_t seconds = kUnset;
  if (auto err = settings::ReadWholeNumber(kTileMaxAgeEnv, 0, kMaxAgeLimit, "seconds", seconds)) return err;
  cacheControl() = seconds == kUnset ? std::string() : "public, max-age=" + std::to_string(seconds);
  return std::nullopt;
}

const std::string& TileCacheControl() { return cacheControl(); }

}  // namespace tileproxy::provider
