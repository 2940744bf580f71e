// How old a stored tile is, the one way the server, the seeder and the store
// tool all reckon it: the time since its file was last modified, which is when
// the tile was stored or its source last confirmed it unchanged.
#pragma once
#include <cstdint>

namespace tileproxy::storage {

// Stale: older than ttl seconds at now (both in seconds since the epoch). A
// modification time ahead of the clock counts as fresh.
constexpr bool IsStale(int64_t modified, int64_t now, int64_t ttl) { return now - modified > ttl; }

}  // namespace tileproxy::storage
