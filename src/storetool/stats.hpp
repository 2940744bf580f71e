// `stats`: tiles and bytes per source key and zoom level, with totals and the
// count of leftover write temporaries, as a table or as one JSON object; with
// a TTL, also the tiles stale under it, reckoned as the server reckons
// TILEPROXY_TILE_TTL (storage/tile_age.hpp).
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "storetool/store_walk.hpp"

namespace tileproxy::storetool {

struct Count {
  uint64_t tiles = 0, bytes = 0;
  uint64_t stale = 0;  // tiles, with a TTL
  void Add(uint64_t size, bool isStale = false) {
    ++tiles;
    bytes += size;
    stale += isStale;
  }
  void Add(const Count& c) {
    tiles += c.tiles;
    bytes += c.bytes;
    stale += c.stale;
  }
};

struct Stats {
  std::map<std::string, std::map<int, Count>> bySource;  // source -> zoom -> count
  uint64_t temporaries = 0;
  // With a TTL, tiles older than it at now (seconds since the epoch) count as stale.
  std::optional<std::chrono::seconds> ttl;
  int64_t now = 0;
  Count Total() const;
  Count SourceTotal(const std::string& source) const;
};

class StatsVisitor final : public Visitor {
 public:
  explicit StatsVisitor(Stats& s) : s_(s) {}
  void Tile(const Entry& e) override;
  void Temporary(const Entry&) override { ++s_.temporaries; }

 private:
  Stats& s_;
  std::string lastSource_;
  std::map<int, Count>* lastZooms_ = nullptr;
};

// The table: one row per source and zoom level, a row per source's total, the
// store's total, and a line for the temporaries; sizes for people ("1.5 MiB"),
// exact byte counts in the JSON; with a TTL, a column of the stale tiles and a
// line that says what they are.
std::string StatsTable(const Stats& s);
// {"sources":{"osm":{"zooms":{"3":{"tiles":2,"bytes":4096}},"tiles":2,"bytes":4096}},
//  "tiles":2,"bytes":4096,"temporaries":0}; with a TTL every count has "stale"
// too, and the object "ttl" in seconds.
std::string StatsJson(const Stats& s);

// Text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

}  // namespace tileproxy::storetool
