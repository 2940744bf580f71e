// Walks a tile store laid out as the server writes it
// (<root>/<source>/tiles_v1/<z>/<x>/<y>.png, temporaries ".<y>.png.tmp-<pid>-<n>"
// beside the tiles) with getdents64 and fstatat relative to open directory
// handles, so a million tiles cost a million stat calls and no path building.
// It takes no lock: entries that vanish while it walks are passed over, and what
// a concurrent writer adds meanwhile may or may not be seen. The server walks
// its store with it too, to learn the store's size (TILEPROXY_STORE_MAX_SIZE).
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tileproxy::storetool {

inline constexpr std::string_view kVersionDir = "tiles_v1";

struct Entry {
  std::string_view source;
  int z = 0;
  int64_t x = 0, y = 0;
  uint64_t size = 0;
  struct timespec mtime {};
  struct timespec atime {};
  int dirfd = -1;          // the column directory, open while the callback runs
  const char* name = "";   // the entry's name in it
};

// The walker asks before it descends, so filters cost no system calls below
// what they exclude.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual bool WantSource(std::string_view) { return true; }
  virtual bool WantZoom(std::string_view /*source*/, int /*z*/) { return true; }
  virtual bool WantColumn(std::string_view /*source*/, int /*z*/, int64_t /*x*/) { return true; }
  // A regular file named as a tile.
  virtual void Tile(const Entry&) = 0;
  // A regular file named as one of the server's write temporaries; y is the tile's.
  virtual void Temporary(const Entry&) {}
};

struct WalkResult {
  bool storeMissing = false;        // the root itself does not exist
  std::vector<std::string> errors;  // directories or files that could not be read (first few)
  uint64_t errorCount = 0;
};

// Walks every source directory of root that has a tiles_v1 directory (so
// "tilesterrain" and stray files are passed over), in no particular order.
WalkResult Walk(const std::string& root, Visitor& visitor);

// Name checks, as the server names its files: a decimal integer without a
// leading zero, a plus sign or "-0".
bool ParseCoordinate(std::string_view text, int64_t& out);
// "<y>.png"
bool ParseTileName(std::string_view name, int64_t& y);
// ".<y>.png.tmp-<pid>-<n>"
bool ParseTemporaryName(std::string_view name, int64_t& y);

}  // namespace tileproxy::storetool
