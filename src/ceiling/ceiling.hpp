// The store's ceiling (TILEPROXY_STORE_MAX_SIZE) as the tile flow sees it: a
// tile served is noted for its recency, a tile stored for its size; the
// keeper (keeper.hpp) does the rest in the background. Until Start, every call
// below is one test of a flag that never changes while serving.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ceiling/hit_record.hpp"
#include "ceiling/ledger.hpp"

namespace tileproxy::ceiling {

namespace detail {
extern bool enabled;  // set before serving
}  // namespace detail

inline bool Enabled() { return detail::enabled; }

// Whether this hit is one of the sample noted (one in four, at random, so no
// pattern of requests can keep a tile out of it); never when off. Recency
// needs no more: a tile served often is in the sample all the same, and the
// cost of noting is a quarter of what it would be.
inline bool Sampled() {
  if (!Enabled()) return false;
  thread_local constinit uint32_t s = 2463534242u;  // xorshift32
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return (s & 3) == 0;
}

// A stored tile of size bytes served (one of the sample); source is its
// SourceIndex. No lock, no system call.
inline void Used(int source, int64_t x, int64_t y, int64_t z, uint64_t size) {
  if (source < 0 || z < 0 || z > kMaxZoom) return;
  NoteHit({static_cast<uint8_t>(source), static_cast<uint8_t>(z), x, y, size});
}

// A tile stored or replaced with size bytes.
void Stored(int source, int64_t x, int64_t y, int64_t z, uint64_t size);

// Keeps ./tiles under ceiling bytes from now on: the first walk and the
// keeper's thread start. sources: the provider keys in the table's order.
// Called once, before serving.
void Start(uint64_t ceiling, std::vector<std::string> sources);

}  // namespace tileproxy::ceiling
