// Reading the tiles of an MBTiles file (SQLite, MBTiles 1.3) for import. Any
// file may be handed in: what is not SQLite, lacks the MBTiles tables or is
// damaged gives a message, never a crash. Rows are checked one by one; a row
// that can't become a tile says why.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tileproxy::storetool {

inline constexpr size_t kMinTileBytes = 1024;  // the server keeps no shorter tile either

enum class RowFault {
  None,
  Small,       // tile_data under kMinTileBytes
  OutOfRange,  // zoom level beyond 0..30, or a column or row outside its zoom's range
  Unreadable,  // coordinates that are not integers, tile_data that is not a blob
};

struct TileRow {
  RowFault fault = RowFault::None;
  int z = 0;
  int64_t x = 0, y = 0;   // XYZ: y counted from the top (the file's TMS row turned over)
  std::string_view data;  // valid during the callback
};

// Calls each(row) for every row of the tiles table. Returns "" when the whole
// table was read, else the message (the rows before it were handed over).
std::string ReadMbtiles(const std::string& path, const std::function<void(const TileRow&)>& each);

}  // namespace tileproxy::storetool
