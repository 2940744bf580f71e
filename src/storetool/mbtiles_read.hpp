// Reading the tiles of an MBTiles file (SQLite, MBTiles 1.3) for import. Any
// file may be handed in: what is not SQLite, lacks the MBTiles tables, is
// damaged or says in its metadata that its tiles are not raster images (vector
// tiles, say) gives a message, never a crash. Rows are checked one by one; a
// row that can't become a tile says why.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tileproxy::storetool {

// The server answers every stored tile as an image, so only images are taken,
// however small: a flat sea tile compresses to a few hundred bytes.
enum class RowFault {
  None,
  Empty,       // tile_data of no bytes
  NotImage,    // tile_data that is not a PNG, JPEG or WebP image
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
