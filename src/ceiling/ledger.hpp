// What the store's ceiling knows of the stored tiles: each tile's size and when
// it was last used (served or stored), and the total. Kept by tile column, as
// the store keeps its files, so a tile costs 24 bytes here. Owned by one thread
// (the keeper's): no lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tileproxy::ceiling {

// The zoom levels a tile is counted at: those a walk of the store reads.
inline constexpr int64_t kMaxZoom = 64;

struct TileId {
  uint8_t source = 0;  // row of the source table
  uint8_t z = 0;
  int64_t x = 0, y = 0;
  bool operator==(const TileId&) const = default;
};

struct Victim {
  TileId id;
  uint64_t size = 0;
  uint32_t used = 0;  // when it was last used, as it was chosen
};

class Ledger {
 public:
  struct Rec {
    int64_t y;
    uint64_t size;
    uint32_t used;  // last use, seconds since the epoch
    uint32_t disk;  // the last use its file shows (the later of its access and modification times), as far as known
  };

  // A known tile served at now, with the size of the file served.
  enum class Seen : uint8_t {
    Unknown,  // not known: nothing changed (see Use)
    Used,
    Due,  // its file shows a use older by persistEvery or more: the caller is to set its access time
  };
  Seen Touch(const TileId& t, uint64_t size, uint32_t now, uint32_t persistEvery);
  // Served at now; a tile not known yet (stored by another instance, or not
  // walked yet) is taken in with size. True when due as for Touch.
  bool Use(const TileId& t, uint64_t size, uint32_t now, uint32_t persistEvery);
  // The file's access time has been set to now.
  void Persisted(const TileId& t, uint32_t now);
  // Stored or replaced at now with size bytes; what that adds to the total.
  int64_t Store(const TileId& t, uint64_t size, uint32_t now);
  // Met by a walk: size, and the last use its file shows.
  void Found(const TileId& t, uint64_t size, uint32_t diskTime);
  // Its file shows a later use than known (another instance served it).
  void Saw(const TileId& t, uint32_t diskTime);
  // Gone from the store. The size it was counted with, 0 when it was not known.
  uint64_t Forget(const TileId& t);

  const Rec* Find(const TileId& t) const;
  // The total and the count, in one pass over the tiles (a walk's worth of work).
  uint64_t Bytes() const;
  uint64_t Tiles() const;

  // The least recently used tiles, oldest first, whose sizes add up to at
  // least bytes (every tile when they add up to less).
  std::vector<Victim> Oldest(uint64_t bytes) const;

  // A walk that started at since (seconds) takes the place of this ledger;
  // what this one learnt since then is kept over the walk's: uses, sizes of
  // tiles used or stored since, and such tiles the walk did not meet.
  void Adopt(Ledger&& walked, uint32_t since);

 private:
  struct ColumnKey {
    uint8_t source, z;
    int64_t x;
    bool operator==(const ColumnKey&) const = default;
  };
  struct ColumnHash {
    size_t operator()(const ColumnKey& k) const;
  };
  using Column = std::vector<Rec>;  // sorted by y

  static ColumnKey columnOf(const TileId& t) { return {t.source, t.z, t.x}; }
  Rec* find(const TileId& t);
  // The tile's record, made (size 0, never used) when it is not there yet.
  Rec& take(const TileId& t, bool& added);

  std::unordered_map<ColumnKey, Column, ColumnHash> columns_;  // no column is empty
};

}  // namespace tileproxy::ceiling
