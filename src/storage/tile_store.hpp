// The disk tile store: one file per tile at
// ./tiles/<provider>/tiles_v1/<z>/<x>/<y>.png holding the raw upstream bytes.
// A tile file appears complete or not at all: it is written under a temporary
// name in its own directory and linked into place without replacing a tile
// that is already there. Only a refresh replaces a stored tile, in one rename.
// The provider key goes into the path unchanged: only keys of the tile source
// table may be passed.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "file/open.hpp"

namespace tileproxy::storage {

struct Tile {
  std::string data;       // the whole file; empty on a miss
  std::error_code error;  // std::errc::no_such_file_or_directory when absent
};

// A byte sink that receives a fetched tile before it is stored (the response body).
using Writer = std::function<void(std::string_view)>;

// "./tiles/<provider>/tiles_v1/<z>/<x>/<y>.png"
std::string TilePath(int64_t x, int64_t y, int64_t z, std::string_view provider);
// "./tiles/<provider>/tiles_v1/<z>/<x>", the directory of one tile column.
std::string StorePath(int64_t x, int64_t z, std::string_view provider);

// The stored tile, opened for sending straight from the file. A tile that is
// absent, or anything but a regular file in its place (a FIFO, a directory),
// gives no descriptor and the missing-file error; size is 0 for an empty file.
// With hot files enabled, a held tile is lent (lent set, fd empty) instead.
struct StoredFile {
  file::Fd fd;
  file::SharedFd lent;
  uint64_t size = 0;
  int64_t modified = 0;  // the file's modification time, seconds since the epoch: stored or last confirmed
  std::error_code error;

  int Descriptor() const { return fd ? fd.get() : lent ? lent->get() : -1; }
  // The lookup failed for want of what reading takes (descriptors, memory, a
  // working disk or mount), not for the tile: it may well be stored, and must
  // not be fetched again. Not so for a tile that is absent, nor for one the
  // store replaces when it writes the tile, or leaves as it is (a directory,
  // a socket or device, a file it may not read, a link loop at the name).
  bool ReadFailed() const;
};
StoredFile OpenMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider);

// Reads the stored tile whole. A missing tile gives no bytes and the
// missing-file error; any other failure gives the bytes read so far and its error.
Tile GetMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider);
// Reads into out (reusing its capacity); returns the error, empty on success.
std::error_code GetMapTileInto(int64_t x, int64_t y, int64_t z, std::string_view provider, std::string& out);

// What can stand at a tile's name without being a usable tile (one that
// OpenMapTile would serve): nobody's tile, so the store may replace it.
enum class Debris : uint8_t {
  None,             // nothing there, or a usable tile
  Empty,            // a regular file of zero bytes
  Unreadable,       // a regular file this process may not open
  NotRegular,       // a FIFO, socket or device, or a symbolic link to a directory or to one of those
  DanglingSymlink,  // a symbolic link to nothing (or a loop)
  Directory,        // a directory: left where it is, the tile is not stored
};

// Stores data as the tile unless a tile is already there. True when the tile
// was already present or is now stored complete; false when it could not be
// created or written (nothing is left behind then). failure, when given,
// receives why (the system's error; ENOTDIR for a file in a directory's
// place, EISDIR for a directory at the tile's name), or is cleared on success.
// Debris at the tile's name is replaced in one step (rename), never a usable
// tile; debris, when given, receives what was met there (None when nothing).
bool SaveMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider, std::string_view data,
                 std::error_code* failure = nullptr, Debris* debris = nullptr);

// The same store kept in another directory than "./tiles" (root, with or
// without a trailing '/'), for the tools that manage a store: the tile's path,
// and storing a tile exactly as SaveMapTile does.
std::string TilePathIn(std::string_view root, int64_t x, int64_t y, int64_t z, std::string_view provider);
bool SaveMapTileIn(std::string_view root, int64_t x, int64_t y, int64_t z, std::string_view provider,
                   std::string_view data, std::error_code* failure = nullptr);

// Hands data to writer (when given) in one call, then stores it as SaveMapTile
// does and returns that result; the writer's fate does not change it.
bool SaveMapTileWithReader(int64_t x, int64_t y, int64_t z, std::string_view provider, std::string_view data,
                           const Writer& writer, std::error_code* failure = nullptr, Debris* debris = nullptr);

// Puts data in place of the stored tile in one step (rename of a complete
// temporary over its name): a reader opens the old file or the new one, and
// one that has the old open keeps reading it whole. Empty on success, else the
// system's error; nothing is left behind either way.
std::error_code ReplaceMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider, std::string_view data);

// The stored tile's source has confirmed it unchanged: its modification time
// becomes now, its bytes stay. Empty on success, else the system's error.
std::error_code ConfirmMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider);

}  // namespace tileproxy::storage
