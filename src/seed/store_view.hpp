// The server's tile store as the seeder sees it from beside the server: the
// tree DIR/<source>/tiles_v1/<z>/<x>/<y>.png that tileproxy writes (by default
// DIR is ./tiles, the server's own working directory). The seeder only looks
// at it, except to refresh a tile (see refresh.hpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "seed/tile_range.hpp"

namespace tileproxy::seed {

using WallClock = std::chrono::system_clock;

class StoreView {
 public:
  // root "" (or a source key that can't name one directory) sees no store.
  StoreView(std::string root, std::string source);

  // Whether the store can be named at all (root given, a plain source key).
  bool Usable() const { return usable_; }
  // Whether there is a store to look at now: root is a directory. The server
  // makes it with its first tile, so this can change while a run goes on.
  bool Visible() const;
  const std::string& Root() const { return root_; }
  const std::string& Source() const { return source_; }

  std::string TilePath(const Tile& t) const;

  struct Entry {
    bool tile = false;  // a non-empty regular file: what the server serves as the tile
    uint64_t size = 0;
    WallClock::time_point modified{};
  };
  Entry Probe(const Tile& t) const;

  // Tiles and bytes of the first `limit` stored tiles of the source (any zoom).
  struct Sample {
    uint64_t tiles = 0, bytes = 0;
  };
  Sample Measure(uint64_t limit) const;

 private:
  std::string root_, source_, base_;  // base_: "<root>/<source>/tiles_v1/"
  bool usable_ = false;
};

// The refresh age, reckoned as the server reckons TILEPROXY_TILE_TTL: a tile
// is stale when the time since its file was last modified (when it was stored,
// or its source last confirmed it) is above age.
struct StaleAge {
  WallClock::time_point now;
  std::chrono::seconds age;
  bool Of(const StoreView::Entry& e) const;
};

}  // namespace tileproxy::seed
