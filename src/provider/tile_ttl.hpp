// TILEPROXY_TILE_TTL: how long a stored tile stays fresh. Set to N seconds, a
// stored tile older than that is still served at once, and refreshed from its
// source in the background; unset, a stored tile is never fetched again.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::provider {

inline constexpr std::string_view kTileTTLEnv = "TILEPROXY_TILE_TTL";
inline constexpr uint64_t kMaxTileTTL = 315360000;  // ten years

// Reads the setting; the error text naming it when it is malformed.
std::optional<std::string> LoadTileTTL();
// The same from a text (nullptr: unset), for tests.
std::optional<std::string> ApplyTileTTL(const char* text);

namespace detail {
extern int64_t ttl;  // set before serving, only read afterwards
}  // namespace detail

// Seconds a tile stays fresh; 0 when the setting is unset.
inline int64_t TileTTL() { return detail::ttl; }

// How long a tile whose refresh failed is left alone: a tenth of the TTL, and
// at least 10 seconds, so a failing source is asked about each tile rarely.
std::chrono::seconds RetryAfterFailure();

}  // namespace tileproxy::provider
