#include "storetool/mbtiles_read.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <memory>

#include "seed/tile_range.hpp"
#include "storetool/tile_format.hpp"

namespace tileproxy::storetool {
namespace {

// Closing a null handle does nothing, so this also suits an open that ran out of memory.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The low byte of a result is its primary code; masking lets extended codes match too, as 267 &
// 0xff gives 11, SQLITE_CORRUPT. Call it before anything else uses db, or the message may belong
// to a later call.
std::string describe(sqlite3* db, int rc) {
  // NOTADB is SQLite saying the header is not its own: the commonest wrong file.
  if ((rc & 0xff) == SQLITE_NOTADB) return "not an SQLite file";
  if ((rc & 0xff) == SQLITE_CORRUPT) return std::string("damaged SQLite file (") + sqlite3_errmsg(db) + ")";
  return std::string("can't be read: ") + sqlite3_errmsg(db);
}

// SQLite reports a missing table or column with the general SQLITE_ERROR, so only the message text
// tells it from other errors.
bool isTableMissing(sqlite3* db) {
  const char* msg = sqlite3_errmsg(db);
  return std::strstr(msg, "no such table") || std::strstr(msg, "no such column");
}

// The row's coordinates: integers inside the zoom's 2^z by 2^z tiles.
RowFault coordinates(sqlite3_stmt* s, TileRow& row) {
  // SQLite columns may hold any type, and reading the text "abc" as an integer would give 0, a
  // valid coordinate. The types are therefore checked before the values are fetched.
  for (int col = 0; col < 3; ++col)
    if (sqlite3_column_type(s, col) != SQLITE_INTEGER) return RowFault::Unreadable;
  sqlite3_int64 z = sqlite3_column_int64(s, 0), x = sqlite3_column_int64(s, 1), tmsRow = sqlite3_column_int64(s, 2);
  // This has to come before the shift below, which is undefined for a negative or too large z.
  if (z < 0 || z > seed::kMaxZoom) return RowFault::OutOfRange;
  const int64_t side = int64_t{1} << z;
  if (x < 0 || x >= side || tmsRow < 0 || tmsRow >= side) return RowFault::OutOfRange;
  row.z = static_cast<int>(z);
  row.x = x;
  // TMS counts rows from the bottom: at zoom 3 the side is 8, so row 2 becomes y = 8 - 1 - 2 = 5.
  row.y = side - 1 - tmsRow;
  return RowFault::None;
}

// The metadata's "format" names a raster format: MBTiles' png, jpg or webp,
// or the image's media type. An absent one (older files) leaves it to each
// tile's bytes.
bool rasterFormat(std::string_view f) {
  for (std::string_view known : {"png", "jpg", "jpeg", "webp", "image/png", "image/jpeg", "image/webp"})
    if (f == known) return true;
  return false;
}

// "" or why the file's metadata rules its tiles out.
std::string checkFormat(sqlite3_stmt* meta) {
  while (sqlite3_step(meta) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(meta, 0);
    if (!name || std::string_view(reinterpret_cast<const char*>(name)) != "format") continue;
    const unsigned char* value = sqlite3_column_text(meta, 1);
    std::string f = value ? reinterpret_cast<const char*>(value) : "";
    if (f.empty() || rasterFormat(f)) return "";
    bool vector = f == "pbf" || f == "mvt" || f.find("protobuf") != std::string::npos;
    return "its metadata gives the format " + f + (vector ? " (vector tiles)" : "") +
           ", and the server can only serve raster tiles (png, jpg or webp): nothing was stored";
  }
  return "";
}

}  // namespace

std::string ReadMbtiles(const std::string& path, const std::function<void(const TileRow&)>& each) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (rc != SQLITE_OK) return raw ? describe(raw, rc) : "out of memory";
  // A file from elsewhere is not trusted: its schema may not run functions
  // with side effects, and damage is looked for in every page read.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_exec(db.get(), "PRAGMA cell_size_check=ON", nullptr, nullptr, nullptr);

  sqlite3_stmt* meta = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT name, value FROM metadata", -1, &meta, nullptr);
  std::unique_ptr<sqlite3_stmt, StmtFinalize> metaStmt(meta);
  if (rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_ERROR && isTableMissing(db.get()))
      return "not an MBTiles file: it has no metadata table of name and value";
    return describe(db.get(), rc);
  }
  if (std::string why = checkFormat(metaStmt.get()); !why.empty()) return why;
  sqlite3_stmt* tiles = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles", -1, &tiles,
                          nullptr);
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(tiles);
  if (rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_ERROR && isTableMissing(db.get()))
      return "not an MBTiles file: it has no tiles table of zoom_level, tile_column, tile_row and tile_data";
    return describe(db.get(), rc);
  }

  uint64_t rows = 0;
  for (;;) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return "";
    if (rc != SQLITE_ROW) return describe(db.get(), rc) + " after " + std::to_string(rows) + " tiles";
    ++rows;
    TileRow row;
    row.fault = coordinates(stmt.get(), row);
    if (row.fault == RowFault::None) {
      if (sqlite3_column_type(stmt.get(), 3) != SQLITE_BLOB) {
        row.fault = RowFault::Unreadable;
      } else {
        const void* blob = sqlite3_column_blob(stmt.get(), 3);
        int n = sqlite3_column_bytes(stmt.get(), 3);
        // An empty blob reads as a null pointer; a longer one only when memory ran out.
        row.data = blob ? std::string_view(static_cast<const char*>(blob), static_cast<size_t>(n)) : std::string_view();
        if (!blob && n > 0) row.fault = RowFault::Unreadable;
        else if (row.data.empty()) row.fault = RowFault::Empty;
        else if (TileFormat(row.data).empty()) row.fault = RowFault::NotImage;
      }
    }
    each(row);
  }
}

}  // namespace tileproxy::storetool
