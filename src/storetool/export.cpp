#include "storetool/export.hpp"

#include <sqlite3.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <numbers>
#include <sys/stat.h>
#include <unistd.h>

#include "file/open.hpp"
#include "seed/tile_range.hpp"
#include "storetool/sources.hpp"
#include "storetool/store_walk.hpp"
#include "storetool/tile_format.hpp"

namespace tileproxy::storetool {
namespace {

// Caps the messages kept, not the errors counted.
constexpr size_t kMaxKeptErrors = 5;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Per zoom level, the extent of the tiles written.
struct Extent {
  // Needed because 0 is a valid column and row, so the bounds alone cannot show that a level is
  // empty.
  bool any = false;
  int64_t minX = 0, maxX = 0, minY = 0, maxY = 0;
};

// Longitude of a column's west edge; pass x + 1 for its east edge. At zoom 1, column 1 starts at 1
// / 2 * 360 - 180 = 0 degrees.
double lonOf(double x, int z) { return x / std::ldexp(1.0, z) * 360.0 - 180.0; }
// Latitude of a row's north edge in Web Mercator, rows counted from the top. At zoom 1, row 1
// gives sinh(0), the equator; row 0 gives about 85.0511.
double latOf(double y, int z) {
  return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / std::ldexp(1.0, z)))) * 180.0 / std::numbers::pi;
}

// Degrees to six places (about 0.1 m), without trailing zeros.
std::string degrees(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The format always prints a decimal point, so the stripping of zeros stops there: "180.000000"
  // becomes "180." and then "180", never "18". A tiny negative value ends as "-0", which is
  // returned as "0".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// Keeps references to the request, selection and result and borrows the database and statement, so
// all of them must outlive the walk.
class ExportVisitor final : public Visitor {
 public:
  ExportVisitor(const ExportRequest& req, const Selection& sel, sqlite3* db, sqlite3_stmt* insert, ExportResult& r)
      : req_(req), sel_(sel), db_(db), insert_(insert), r_(r) {}

  bool WantSource(std::string_view s) override { return s == req_.source; }
  bool WantZoom(std::string_view, int z) override { return sel_.Zoom(z); }
  bool WantColumn(std::string_view, int z, int64_t x) override { return sel_.Column(z, x); }

  void Tile(const Entry& e) override {
    // Tile cannot report failure to the walk, so after a database error the remaining entries are
    // passed over here.
    if (!dbError_.empty() || !sel_.Tile(e.z, e.x, e.y)) return;
    // Must come before the shift and the extents_ access below, both of which rely on a bounded
    // zoom.
    if (e.z > seed::kMaxZoom) {
      ++r_.skipped;
      return;
    }
    const int64_t side = int64_t{1} << e.z;
    if (e.x < 0 || e.x >= side || e.y < 0 || e.y >= side) {
      ++r_.skipped;
      return;
    }
    if (!read(e)) return;

    if (std::string_view f = TileFormat(buf_); !f.empty()) ++formats_[std::string(f)];
    else ++unknownFormat_;

    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert_);
    sqlite3_bind_int(insert_, 1, e.z);
    sqlite3_bind_int64(insert_, 2, e.x);
    // At zoom 3 the side is 8, so y 2 is stored as row 8 - 1 - 2 = 5.
    sqlite3_bind_int64(insert_, 3, side - 1 - e.y);  // MBTiles rows count from the bottom (TMS)
    // SQLITE_STATIC makes no copy: buf_ must stay unchanged until the step below is done.
    sqlite3_bind_blob64(insert_, 4, buf_.data(), buf_.size(), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) {
      dbError_ = sqlite3_errmsg(db_);
      return;
    }
    ++r_.written;
    Extent& x = extents_[static_cast<size_t>(e.z)];
    // The first tile of a level sets all four bounds; otherwise the initial zeros would stretch
    // the extent to column and row 0.
    if (!x.any) x = {true, e.x, e.x, e.y, e.y};
    x.minX = std::min(x.minX, e.x);
    x.maxX = std::max(x.maxX, e.x);
    x.minY = std::min(x.minY, e.y);
    x.maxY = std::max(x.maxY, e.y);
  }

  const std::string& DbError() const { return dbError_; }
  const std::array<Extent, seed::kMaxZoom + 1>& Extents() const { return extents_; }
  // The format most tiles have, and how many tiles have another (or none known).
  std::pair<std::string, uint64_t> Format() const {
    std::string best;
    uint64_t bestCount = 0, all = unknownFormat_;
    for (const auto& [f, n] : formats_) {
      all += n;
      // With 90 png, 10 jpg and 2 unknown tiles the result is png and 12. On a tie the strict
      // comparison keeps the name that sorts first in the map.
      if (n > bestCount) best = f, bestCount = n;
    }
    return {best, all - bestCount};
  }

 private:
  // Fills buf_ with the tile. False means the tile is left out: silently when it has vanished,
  // otherwise counted as a read error.
  bool read(const Entry& e) {
    file::Opened o = file::OpenForReading(e.dirfd, e.name, false);
    if (o.error == ENOENT) return false;  // pruned meanwhile: no longer a stored tile
    ssize_t n = 0;
    if (o.error == 0) {
      buf_.resize(static_cast<size_t>(o.st.st_size));
      n = file::PreadFull(o.fd.get(), buf_.data(), buf_.size(), 0);
      // A file that turns out shorter than its stat size is cut to the bytes actually read.
      if (n >= 0) buf_.resize(static_cast<size_t>(n));
    }
    int err = o.error ? o.error : n < 0 ? static_cast<int>(-n) : 0;
    if (err == 0) return true;
    ++r_.readErrorCount;
    if (r_.readErrors.size() < kMaxKeptErrors)
      r_.readErrors.push_back(std::to_string(e.z) + "/" + std::to_string(e.x) + "/" + e.name + ": " + std::strerror(err));
    return false;
  }

  const ExportRequest& req_;
  const Selection& sel_;
  sqlite3* db_;
  sqlite3_stmt* insert_;
  ExportResult& r_;
  std::string buf_;
  std::string dbError_;
  std::map<std::string, uint64_t> formats_;
  uint64_t unknownFormat_ = 0;
  std::array<Extent, seed::kMaxZoom + 1> extents_{};
};

bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  // SQLite allocates msg, so it is copied into error before being freed; freeing a null pointer is
  // harmless.
  error = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return false;
}

std::string writeMetadata(sqlite3* db, const std::vector<std::pair<std::string, std::string>>& rows) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO metadata (name, value) VALUES (?1, ?2)", -1, &raw, nullptr) != SQLITE_OK)
    return sqlite3_errmsg(db);
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw);
  for (const auto& [name, value] : rows) {
    sqlite3_reset(raw);
    sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(raw) != SQLITE_DONE) return sqlite3_errmsg(db);
  }
  return "";
}

// Writes the whole file at tmp; "" or the error.
std::string writeFile(const std::string& tmp, const ExportRequest& req, const Selection& sel, ExportResult& r) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(tmp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (rc != SQLITE_OK) return raw ? sqlite3_errmsg(raw) : "out of memory";
  std::string error;
  // No rollback journal: the file is ours alone until it is complete, and a
  // failed export removes it. 0x4d504258 ("MPBX") marks an MBTiles file.
  if (!exec(db.get(),
            "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA application_id=0x4d504258;"
            "BEGIN;"
            "CREATE TABLE metadata (name TEXT, value TEXT);"
            "CREATE UNIQUE INDEX name ON metadata (name);"
            "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
            "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);",
            error))
    return error;

  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "INSERT INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)", -1,
                         &ins, nullptr) != SQLITE_OK)
    return sqlite3_errmsg(db.get());
  std::unique_ptr<sqlite3_stmt, StmtFinalize> insert(ins);

  ExportVisitor v(req, sel, db.get(), ins, r);
  WalkResult walk = Walk(req.root, v);
  if (walk.storeMissing) return "no store at " + req.root;
  r.walkErrorCount = walk.errorCount;
  for (const std::string& e : walk.errors)
    if (r.readErrors.size() < kMaxKeptErrors) r.readErrors.push_back(e);
  if (!v.DbError().empty()) return v.DbError();
  if (r.written == 0) return "";  // the caller refuses an empty export

  // The bounds are the area every zoom level covers, as readers size the
  // whole map by them: the union would make one stored world tile at zoom 0
  // stretch a city's deep tiles over the globe. Coarser levels cover what
  // deeper ones do, so this is the deepest level's extent, clipped to the
  // others'; levels that share no area leave the deepest level's alone.
  int minZoom = -1, maxZoom = -1;
  double west = -180, south = -90, east = 180, north = 90;
  double deepWest = 0, deepSouth = 0, deepEast = 0, deepNorth = 0;
  for (int z = 0; z <= seed::kMaxZoom; ++z) {
    const Extent& x = v.Extents()[static_cast<size_t>(z)];
    if (!x.any) continue;
    if (minZoom < 0) minZoom = z;
    maxZoom = z;
    deepWest = lonOf(static_cast<double>(x.minX), z), deepEast = lonOf(static_cast<double>(x.maxX + 1), z);
    deepNorth = latOf(static_cast<double>(x.minY), z), deepSouth = latOf(static_cast<double>(x.maxY + 1), z);
    west = std::max(west, deepWest), east = std::min(east, deepEast);
    north = std::min(north, deepNorth), south = std::max(south, deepSouth);
  }
  if (west >= east || south >= north) west = deepWest, south = deepSouth, east = deepEast, north = deepNorth;
  if (sel.Box()) {
    // The region asked for, where the tiles reach beyond it.
    west = sel.Box()->minLon, south = sel.Box()->minLat, east = sel.Box()->maxLon, north = sel.Box()->maxLat;
  }
  auto [format, other] = v.Format();
  r.format = format.empty() ? "png" : format;
  r.otherFormat = other;

  std::vector<std::pair<std::string, std::string>> meta = {
      {"name", req.source},
      {"format", r.format},
      {"bounds", degrees(west) + "," + degrees(south) + "," + degrees(east) + "," + degrees(north)},
      // A reader opens the map here: the middle of the bounds, at a zoom halfway down the levels.
      {"center", degrees((west + east) / 2) + "," + degrees((south + north) / 2) + "," +
                     std::to_string(minZoom + (maxZoom - minZoom) / 2)},
      {"minzoom", std::to_string(minZoom)},
      {"maxzoom", std::to_string(maxZoom)},
      {"type", "baselayer"},
      {"version", "1.0"},
      {"description", "tiles of " + req.source + " exported from a tileproxy store"},
  };
  if (auto a = Attribution(req.source)) meta.emplace_back("attribution", std::string(*a));
  if (std::string e = writeMetadata(db.get(), meta); !e.empty()) return e;
  insert.reset();
  if (!exec(db.get(), "COMMIT;", error)) return error;
  if (sqlite3_close_v2(db.release()) != SQLITE_OK) return "closing the file failed";

  // Synchronous writes were off: the data reaches the disk before the name does.
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return std::strerror(err);
  }
  ::close(fd);
  return "";
}

// Gives tmp the name path unless path exists: a hard link where the file
// system has them, else a rename that refuses to replace. 0, or -1 and errno.
int placeNew(const std::string& tmp, const std::string& path) {
  if (::link(tmp.c_str(), path.c_str()) == 0) return ::unlink(tmp.c_str()), 0;
  // A taken name is final; the rename is tried for other link failures, and it too fails with
  // EEXIST if the name exists.
  if (errno == EEXIST) return -1;
  return ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
}

}  // namespace

ExportResult Export(const ExportRequest& req, const Selection& sel) {
  ExportResult r;
  struct stat st;
  // Spares a whole export that could not be placed; placeNew still decides at the end, as the name
  // may be taken meanwhile. lstat makes a dangling symbolic link count as existing.
  if (!req.force && ::lstat(req.output.c_str(), &st) == 0) {
    r.error = req.output + " exists already; add -force to replace it";
    return r;
  }
  // Sits beside the output because link and rename work within one file system; the process id
  // keeps concurrent exports apart.
  std::string tmp = req.output + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  std::string error = writeFile(tmp, req, sel, r);
  if (error.empty() && r.written == 0)
    error = "the store holds no tiles of " + req.source + (sel.Box() || sel.Zooms() ? " in that region" : "");
  if (error.empty()) {
    // Without -force the name is taken only if it is still free.
    int rc = req.force ? ::rename(tmp.c_str(), req.output.c_str()) : placeNew(tmp, req.output);
    if (rc != 0) error = errno == EEXIST ? req.output + " exists already; add -force to replace it"
                                         : req.output + ": " + std::strerror(errno);
  }
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    r.error = error;
    // The count may be above zero although no file was delivered.
    r.written = 0;
    return r;
  }
  // The expected number of tiles is computed when both region and zoom range are given. With 20
  // tiles wanted and 17 written, lacking is 3; the min keeps the unsigned subtraction from
  // wrapping.
  if (sel.Box() && sel.Zooms()) {
    uint64_t want = 0;
    for (int z = sel.Zooms()->min; z <= sel.Zooms()->max; ++z) want += sel.Range(z).Count();
    r.lacking = want - std::min(want, r.written);
  }
  return r;
}

}  // namespace tileproxy::storetool
