// The store tool's pieces over small stores built in a scratch directory:
// names the walk takes for tiles and temporaries, stats counts, prune by age
// and region, export to MBTiles and import back, and files that are no
// MBTiles at all.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "case_names.hpp"
#include "storage/tile_store.hpp"
#include "storetool/cli.hpp"
#include "storetool/export.hpp"
#include "storetool/import.hpp"
#include "storetool/mbtiles_read.hpp"
#include "storetool/prune.hpp"
#include "storetool/stats.hpp"
#include "storetool/store_walk.hpp"
#include "storetool/tile_format.hpp"
#include "text/byte_text.hpp"

namespace tileproxy::storetool {
namespace {

namespace fs = std::filesystem;

// ---- names ----

struct NameCase {
  std::string name;
  // No row sets both flags. The test compares y just where one of them is true, so the 0 in the
  // other rows is a filler, not an expected value.
  bool tile, temporary;
  int64_t y;
};

// A tile's name is a plain decimal number and a lower-case .png with nothing after it. The twenty
// nines are there because they do not fit an int64_t, whose largest value has 19 digits. A
// temporary is a dot, a tile's name and .tmp- with two numbers; the rows lacking a number, or with
// a letter in its place, are turned down.
const NameCase kNames[] = {
    {"5.png", true, false, 5},
    {"0.png", true, false, 0},
    {"-3.png", true, false, -3},
    {"123456789.png", true, false, 123456789},
    {"05.png", false, false, 0},  // the server never writes a leading zero
    {"-0.png", false, false, 0},
    {"+5.png", false, false, 0},
    {".png", false, false, 0},
    {"5.PNG", false, false, 0},
    {"5.png.bak", false, false, 0},
    {"5.jpg", false, false, 0},
    {"99999999999999999999.png", false, false, 0},
    {".5.png.tmp-123-0", false, true, 5},
    {".-2.png.tmp-1-99", false, true, -2},
    {".5.png.tmp-123", false, false, 0},
    {".5.png.tmp--0", false, false, 0},
    {".5.png.tmp-a-1", false, false, 0},
    {".x.png.tmp-1-1", false, false, 0},
    {".hidden", false, false, 0},
};

class NameTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameTest, TilesAndTemporariesAsTheServerNamesThem) {
  const NameCase& c = GetParam();
  // No row expects -999, so a parser that returns true without setting y fails the comparison
  // below.
  int64_t y = -999;
  EXPECT_EQ(ParseTileName(c.name, y), c.tile);
  if (c.tile) {
    EXPECT_EQ(y, c.y);
  }
  // Set back before the second parser runs, so that a y left by the first cannot pass for its
  // result. Both parsers see each name, which also proves that a tile's name is not taken for a
  // temporary and the other way round.
  y = -999;
  EXPECT_EQ(ParseTemporaryName(c.name, y), c.temporary);
  if (c.temporary) {
    EXPECT_EQ(y, c.y);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, NameTest, testing::ValuesIn(kNames),
                         testing_support::NameCases(kNames, [](const NameCase& c) { return c.name; }));

TEST(TileFormatTest, KnowsTheThreeRasterFormats) {
  // The explicit length is 8 bytes of PNG signature and 5 of " rest".
  EXPECT_EQ(TileFormat(std::string("\x89PNG\r\n\x1a\n rest", 13)), "png");
  EXPECT_EQ(TileFormat("\xff\xd8\xff\xe0"), "jpg");
  EXPECT_EQ(TileFormat("RIFF\x10\0\0\0WEBPVP8 " + std::string()), "");  // cut at the NUL: too short
  // The length has to be given because the RIFF size field holds NULs: 4 bytes RIFF, 4 of size, 4
  // WEBP and 4 for "VP8 " make 16.
  EXPECT_EQ(TileFormat(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "webp");
  EXPECT_EQ(TileFormat("GIF89a"), "");
  EXPECT_EQ(TileFormat(""), "");
}

// ---- a scratch store ----

class StoreTest : public testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, hence the writable array. The store's root is
  // merely named here, not created, so a test that stores nothing runs against a missing store. It
  // lies one level below dir_, which leaves room for MBTiles files and further stores beside it.
  void SetUp() override {
    char tmpl[] = "/tmp/storetool-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/tiles";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A tile of n bytes whose content names it, written by the store itself.
  std::string Put(const std::string& source, int z, int64_t x, int64_t y, size_t n, time_t age = 0) {
    // Source, zoom, column and row go into the bytes, so a tile that ends up in another's place
    // shows in a comparison. Put("osm", 3, 4, 5, 2000) gives 8 signature bytes, the 10 of
    // "osm/3/4/5;" and 1982 times 'p'. An n below the length of that text would cut it off.
    std::string data = "\x89PNG\r\n\x1a\n" + source + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" +
                       std::to_string(y) + ";";
    data.resize(n, 'p');
    // Mind the order of arguments: Put takes z, x, y, but the storage functions take x, y, z. The
    // three are all integers, so the compiler accepts them swapped.
    EXPECT_TRUE(storage::SaveMapTileIn(root_, x, y, z, source, data));
    // Has to follow the save, which gives the file a modification time of its own. Age 0 leaves
    // that time alone.
    if (age) Age(storage::TilePathIn(root_, x, y, z, source), age);
    return data;
  }
  static void Age(const std::string& path, time_t seconds) {
    // The first entry is the access time, the second the modification time; the second is the one
    // by which stats and prune reckon a tile's age.
    struct timespec times[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    // A failed ASSERT leaves this helper but not the test that called it; the failure is still
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  void Write(const std::string& rel, const std::string& data) {
    // The path is relative to dir_, not to the store, so callers begin with "tiles/". Writing past
    // the store's own functions allows names and places that the store would not produce.
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << data;
  }
  // {(z, x, y): bytes} of a source.
  std::map<std::tuple<int, int64_t, int64_t>, std::string> Stored(const std::string& root, const std::string& source) {
    // Reads the files directly instead of through Walk, so the import and prune tests do not lean
    // on the code that stats uses. Keys hold rows as the store counts them, from the north, not
    // the TMS rows of an MBTiles file.
    std::map<std::tuple<int, int64_t, int64_t>, std::string> out;
    fs::path base = fs::path(root) / source / "tiles_v1";
    // The directory iterator would throw on a missing path; a source with nothing stored is simply
    // an empty map.
    if (!fs::exists(base)) return out;
    for (auto& e : fs::recursive_directory_iterator(base)) {
      if (!e.is_regular_file()) continue;
      int64_t y;
      // Temporaries and other files are passed over, so an empty result means no tiles, not an
      // empty directory.
      if (!ParseTileName(e.path().filename().string(), y)) continue;
      // The layout is <source>/tiles_v1/<z>/<x>/<y>.png, so the parent directory is the column and
      // its parent the zoom. stoi and stoll throw on a name that does not start with a number, so
      // a store with a directory such as "x" for a zoom level cannot be read with this helper.
      int z = std::stoi(e.path().parent_path().parent_path().filename().string());
      int64_t x = std::stoll(e.path().parent_path().filename().string());
      std::ifstream f(e.path(), std::ios::binary);
      out[{z, x, y}] = std::string(std::istreambuf_iterator<char>(f), {});
    }
    return out;
  }

  std::string dir_, root_;
};

// Five real tiles stand among things the walk must pass over without reporting an error: a foreign
// file, a number with a leading zero, a zoom directory that is no number, a directory that is no
// source and a file at the top. The temporary is counted, but apart from the tiles.
TEST_F(StoreTest, StatsCountsPerSourceAndZoomWithExactBytes) {
  Put("osm", 3, 4, 5, 2000);
  Put("osm", 3, 4, 6, 3001);
  Put("osm", 3, 5, 6, 1024);
  Put("osm", 12, 100, 200, 4096);
  Put("ostrel", 10, 842, 387, 7777);
  Write("tiles/osm/tiles_v1/3/4/.5.png.tmp-12-0", "partial");
  Write("tiles/osm/tiles_v1/3/4/notes.txt", "not a tile");
  Write("tiles/osm/tiles_v1/3/4/07.png", "not the server's name");
  Write("tiles/osm/tiles_v1/x/4/1.png", "not a zoom level");
  Write("tiles/tilesterrain/1/2/3.terrain", "terrain is no source");
  Write("tiles/stray.png", "a file at the top");
  fs::create_directories(dir_ + "/tiles/osm/tiles_v1/5/9");  // an empty column

  Stats s;
  StatsVisitor v(s);
  WalkResult w = Walk(root_, v);
  EXPECT_FALSE(w.storeMissing);
  EXPECT_EQ(w.errorCount, 0u);
  ASSERT_EQ(s.bySource.size(), 2u);
  EXPECT_EQ(s.bySource["osm"][3].tiles, 3u);
  EXPECT_EQ(s.bySource["osm"][3].bytes, 2000u + 3001u + 1024u);
  EXPECT_EQ(s.bySource["osm"][12].tiles, 1u);
  // Zoom 5 has a directory and a column but no tile, and must not show up as a level with a count
  // of 0.
  EXPECT_EQ(s.bySource["osm"].size(), 2u);
  EXPECT_EQ(s.bySource["ostrel"][10].bytes, 7777u);
  EXPECT_EQ(s.Total().tiles, 5u);
  EXPECT_EQ(s.Total().bytes, 2000u + 3001u + 1024u + 4096u + 7777u);
  EXPECT_EQ(s.temporaries, 1u);

  std::string table = StatsTable(s);
  // Compares the table up to the line on temporaries. Sizes are rounded from the exact sums, not
  // added up from rounded rows: 2000 + 3001 + 1024 = 6025 bytes is 5.9 KiB, and all 17898 bytes
  // are 17.5 KiB.
  EXPECT_EQ(table.substr(0, table.find("leftover")),
            "source  zoom  tiles      size\n"
            "osm        3      3   5.9 KiB\n"
            "osm       12      1   4.0 KiB\n"
            "osm      all      4   9.9 KiB\n"
            "ostrel    10      1   7.6 KiB\n"
            "ostrel   all      1   7.6 KiB\n"
            "total    all      5  17.5 KiB\n");
  EXPECT_NE(table.find("leftover temporaries: 1\n"), std::string::npos) << table;
  EXPECT_EQ(StatsJson(s),
            "{\"sources\":{\"osm\":{\"zooms\":{\"3\":{\"tiles\":3,\"bytes\":6025},\"12\":{\"tiles\":1,\"bytes\":4096}},"
            "\"tiles\":4,\"bytes\":10121},\"ostrel\":{\"zooms\":{\"10\":{\"tiles\":1,\"bytes\":7777}},\"tiles\":1,"
            "\"bytes\":7777}},\"tiles\":5,\"bytes\":17898,\"temporaries\":1}\n");
}

// Stale as the server reckons TILEPROXY_TILE_TTL: older than the TTL, by
// the file's modification time (stored, or last confirmed by the source).
TEST_F(StoreTest, StatsCountsTheTilesStaleUnderATTL) {
  const time_t day = 86400;
  // With a TTL of 7 days the tiles aged 8 and 30 days are stale, those of 6 days and of now are
  // not. A full day on either side of the limit keeps the seconds the test itself takes from
  // changing the outcome.
  Put("osm", 3, 4, 5, 2000, 8 * day);
  Put("osm", 3, 4, 6, 3000, 6 * day);
  Put("osm", 4, 4, 6, 1500, 30 * day);
  Put("ostrel", 3, 4, 5, 1200);
  Stats s;
  // Setting a TTL is what adds the stale column to the table and the "stale" and "ttl" keys to the
  // JSON; the test above leaves it unset and expects none of them.
  s.ttl = std::chrono::seconds(7 * day);
  s.now = time(nullptr);
  StatsVisitor v(s);
  Walk(root_, v);
  EXPECT_EQ(s.bySource["osm"][3].stale, 1u);
  EXPECT_EQ(s.bySource["osm"][4].stale, 1u);
  EXPECT_EQ(s.Total().stale, 2u);
  std::string table = StatsTable(s);
  EXPECT_NE(table.find("source  zoom  tiles     size  stale\n"), std::string::npos) << table;
  EXPECT_NE(table.find("total    all      4  7.5 KiB      2\n"), std::string::npos) << table;
  EXPECT_NE(table.find("more than 604800 s ago"), std::string::npos) << table;
  // A source with no stale tile still gets "stale":0, so a reader of the JSON can count on the key
  // wherever a TTL was given.
  EXPECT_EQ(StatsJson(s),
            "{\"sources\":{\"osm\":{\"zooms\":{\"3\":{\"tiles\":2,\"bytes\":5000,\"stale\":1},\"4\":{\"tiles\":1,"
            "\"bytes\":1500,\"stale\":1}},\"tiles\":3,\"bytes\":6500,\"stale\":2},\"ostrel\":{\"zooms\":{\"3\":{\"tiles\":1,"
            "\"bytes\":1200,\"stale\":0}},\"tiles\":1,\"bytes\":1200,\"stale\":0}},\"tiles\":4,\"bytes\":7700,\"stale\":2,"
            "\"temporaries\":0,\"ttl\":604800}\n");
}

TEST_F(StoreTest, AMissingStoreIsSaidSo) {
  Stats s;
  StatsVisitor v(s);
  // SetUp names the root without creating it, and nothing was Put here.
  EXPECT_TRUE(Walk(root_, v).storeMissing);
}

TEST(ByteTextTest, OneDecimalInUnitsOf1024) {
  // The edge is where rounding reaches the next unit: 1048524 / 1024 is 1023.949 and stays 1023.9
  // KiB, while 1048525 / 1024 is 1023.9502, which would round up to 1024.0. The uint64_t in the 5
  // GiB case matters, as shifting a plain int 5 by 30 would overflow.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {1048524, "1023.9 KiB"},
               {1048525, "1.0 MiB"},  // would round to 1024.0 KiB
               {uint64_t{5} << 30, "5.0 GiB"}, {UINT64_MAX, "16.0 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(text::ByteText(c.bytes), c.text) << c.bytes;
}

TEST(JsonStringTest, AnyDirectoryNameGivesValidJson) {
  EXPECT_EQ(JsonString("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  // A lone 0xff is not valid UTF-8, and a directory name on Linux may hold it. It is escaped by
  // its byte value, as the control character is, so the output stays plain ASCII.
  EXPECT_EQ(JsonString("\x01\xff"), "\"\\u0001\\u00ff\"");
}

TEST_F(StoreTest, PruneTakesOnlyOldTilesOfTheSelectionAndOldTemporaries) {
  const time_t day = 86400;
  Put("osm", 3, 4, 5, 2000, 40 * day);   // old, selected
  Put("osm", 3, 4, 6, 2000, 10 * day);   // fresh
  Put("osm", 4, 4, 6, 2000, 40 * day);   // old, zoom outside
  Put("ostrel", 3, 4, 5, 2000, 40 * day);  // old, other source
  Write("tiles/osm/tiles_v1/3/4/.5.png.tmp-1-1", "old partial");
  // Write leaves the file with the current time. Two hours puts this temporary past the one-hour
  // limit used below, while its neighbour stays within it and must survive as a write that may
  // still be going on.
  Age(dir_ + "/tiles/osm/tiles_v1/3/4/.5.png.tmp-1-1", 7200);
  Write("tiles/osm/tiles_v1/3/4/.6.png.tmp-1-2", "a write under way");

  Selection sel(std::string("osm"), std::nullopt, seed::ZoomRange{0, 3});
  // Taken once, so the dry run and the real one work with identical cutoffs.
  time_t now = time(nullptr);
  // The cutoffs are points in time, not ages: tiles from before 30 days ago and temporaries from
  // before an hour ago are due. The last argument makes it a dry run, which counts but removes
  // nothing.
  PruneResult dry = Prune(root_, sel, now - 30 * day, now - 3600, true);
  EXPECT_EQ(dry.tiles.tiles, 1u);
  EXPECT_EQ(dry.tiles.bytes, 2000u);
  // Kept means selected but too young, here the tile of 10 days. The tiles at zoom 4 and of ostrel
  // fall outside the selection and are not counted at all.
  EXPECT_EQ(dry.kept, 1u);
  EXPECT_EQ(dry.temporaries.tiles, 1u);
  // The arguments are x, y, z, so this is zoom 3, column 4, row 5, the one old tile of the
  // selection.
  EXPECT_TRUE(fs::exists(storage::TilePathIn(root_, 4, 5, 3, "osm")));

  // The dry run must have left everything in place, or this run would not find the same tile to
  // remove.
  PruneResult r = Prune(root_, sel, now - 30 * day, now - 3600, false);
  EXPECT_EQ(r.tiles.tiles, 1u);
  EXPECT_EQ(r.errorCount, 0u);
  EXPECT_FALSE(fs::exists(storage::TilePathIn(root_, 4, 5, 3, "osm")));
  EXPECT_TRUE(fs::exists(storage::TilePathIn(root_, 4, 6, 3, "osm")));
  EXPECT_TRUE(fs::exists(storage::TilePathIn(root_, 4, 6, 4, "osm")));
  EXPECT_TRUE(fs::exists(storage::TilePathIn(root_, 4, 5, 3, "ostrel")));
  EXPECT_FALSE(fs::exists(dir_ + "/tiles/osm/tiles_v1/3/4/.5.png.tmp-1-1"));
  EXPECT_TRUE(fs::exists(dir_ + "/tiles/osm/tiles_v1/3/4/.6.png.tmp-1-2"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/tiles/osm/tiles_v1/3/4"));
}

TEST_F(StoreTest, PruneByBoxKeepsTilesOutsideIt) {
  // Beijing at zoom 10: columns 842-843, rows 387-388.
  seed::BBox beijing{116.2, 39.8, 116.6, 40.1};
  // All four tiles are 100 s old against a cutoff of 10 s, so age spares none of them and the box
  // alone decides. Longitude 116.2 falls in column (116.2 + 180) / 360 * 1024 = 842.5, cut to 842,
  // and 116.6 in 843.
  Put("osm", 10, 842, 387, 2000, 100);
  Put("osm", 10, 843, 388, 2000, 100);
  Put("osm", 10, 844, 388, 2000, 100);  // east of the box
  Put("osm", 10, 842, 389, 2000, 100);  // south of it
  Selection sel(std::nullopt, beijing, std::nullopt);
  // A cutoff of 0 for temporaries is the epoch, which no file written by the test predates.
  PruneResult r = Prune(root_, sel, time(nullptr) - 10, 0, false);
  EXPECT_EQ(r.tiles.tiles, 2u);
  auto left = Stored(root_, "osm");
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.count({10, 844, 388}));
  EXPECT_TRUE(left.count({10, 842, 389}));
}

// ---- MBTiles ----

std::string sql(const std::string& path, const std::string& query) {
  // Gives a query's result as text: columns joined by "|", a newline after each row, and the word
  // NULL for an SQL null. A query that does not compile returns SQLite's message instead, so the
  // caller's EXPECT_EQ prints the reason.
  sqlite3* db = nullptr;
  // Read-only also means that a missing file is not created by looking into it.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) out += "|";
        // The pointer belongs to SQLite and holds only until the next step, so the text is copied
        // at once.
        const unsigned char* t = sqlite3_column_text(s, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out += "\n";
    }
  } else {
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  // Must come before the close, since sqlite3_close refuses a connection that still has
  // statements. After a failed prepare s is null, which finalize accepts.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

TEST_F(StoreTest, ExportWritesTmsRowsAndMetadataAndImportGivesTheFilesBack) {
  // The tiles the export should pick, under the store's own numbering, for the comparison after
  // the import.
  std::map<std::tuple<int, int64_t, int64_t>, std::string> want;
  want[{10, 842, 387}] = Put("osm", 10, 842, 387, 1500);
  want[{10, 843, 388}] = Put("osm", 10, 843, 388, 30000);
  want[{11, 1686, 775}] = Put("osm", 11, 1686, 775, 1024);
  Put("osm", 9, 421, 193, 2000);   // outside the zoom levels
  Put("ostrel", 10, 842, 387, 2000);  // another source

  seed::BBox beijing{116.2, 39.8, 116.6, 40.1};
  std::string file = dir_ + "/city.mbtiles";
  ExportResult r = Export({root_, "osm", file, false}, Selection(std::string("osm"), beijing, seed::ZoomRange{10, 11}));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.written, 3u);
  ASSERT_TRUE(r.lacking.has_value());
  // The box spans columns 842-843 at zoom 10 and 1685-1687 at zoom 11. Of those 13 tiles 3 are
  // stored, which leaves 10 lacking.
  EXPECT_EQ(*r.lacking, 4u + 9u - 3u);  // 2x2 tiles at 10, 3x3 at 11
  // MBTiles counts rows from the south, so row y becomes 2^z - 1 - y: 1023 - 387 = 636, 1023 - 388
  // = 635 and 2047 - 775 = 1272.
  EXPECT_EQ(sql(file, "SELECT zoom_level, tile_column, tile_row, length(tile_data) FROM tiles ORDER BY 1, 2, 3"),
            "10|842|636|1500\n10|843|635|30000\n11|1686|1272|1024\n");
  // Ordered by name, the values are bounds, format, maxzoom, minzoom and type. The bounds are the
  // box that was asked for, not the somewhat larger area of the tiles.
  EXPECT_EQ(sql(file, "SELECT value FROM metadata WHERE name IN ('format','minzoom','maxzoom','type','bounds') "
                      "ORDER BY name"),
            "116.2,39.8,116.6,40.1\npng\n11\n10\nbaselayer\n");
  EXPECT_EQ(sql(file, "PRAGMA application_id"), "1297105496\n");
  EXPECT_EQ(sql(file, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'tile_index'"), "1\n");

  // Refuses to replace the file unless forced.
  ExportResult again = Export({root_, "osm", file, false}, Selection(std::string("osm"), beijing, std::nullopt));
  EXPECT_NE(again.error.find("exists already"), std::string::npos) << again.error;
  // The refused export must leave the earlier contents as they were.
  EXPECT_EQ(sql(file, "SELECT count(*) FROM tiles"), "3\n");
  ExportResult forced = Export({root_, "osm", file, true}, Selection(std::string("osm"), std::nullopt, std::nullopt));
  EXPECT_EQ(forced.error, "");
  // Without box or zoom range the tile at zoom 9 comes along too, so 3 + 1. The same number of
  // rows in the file below shows that forcing replaces it; adding to the old one could not give 4.
  EXPECT_EQ(forced.written, 4u);
  EXPECT_FALSE(forced.lacking.has_value());
  EXPECT_EQ(sql(file, "SELECT count(*) FROM tiles"), "4\n");

  // Into an empty store the files come back byte for byte.
  ExportResult city = Export({root_, "osm", file, true}, Selection(std::string("osm"), beijing, seed::ZoomRange{10, 11}));
  ASSERT_EQ(city.error, "");
  std::string other = dir_ + "/other";
  ImportResult in = Import(other, "osm", file);
  EXPECT_EQ(in.error, "");
  EXPECT_EQ(in.written, 3u);
  EXPECT_EQ(in.present, 0u);
  // Compares positions as well as bytes, so a row not turned back from TMS numbering would fail
  // here.
  EXPECT_EQ(Stored(other, "osm"), want);

  // Over a store, a tile already there stays as it was.
  std::string mine = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, 'm');
  // Puts a different image where one of the file's three tiles belongs, so the import should write
  // two and report one as present.
  ASSERT_TRUE(storage::SaveMapTileIn(other + "2", 842, 387, 10, "osm", mine));
  ImportResult over = Import(other + "2", "osm", file);
  EXPECT_EQ(over.written, 2u);
  EXPECT_EQ(over.present, 1u);
  // The key is built with make_tuple because the preprocessor would split a braced list at its
  // commas inside the macro; parentheses protect them, brackets and braces do not. A tile that is
  // missing would yield an empty string from operator[] and fail the comparison.
  EXPECT_EQ(Stored(other + "2", "osm")[std::make_tuple(10, int64_t{842}, int64_t{387})], mine);
}

// An image however small is a tile: flat sea and land compress to a few hundred bytes.
TEST_F(StoreTest, ImportTakesSmallImagesOfEveryRasterFormat) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "small";
  // The space after \xe0 is needed: a hex escape runs on as long as hex digits follow, and the "a"
  // is one.
  std::string jpg = "\xff\xd8\xff\xe0 a jpeg";
  std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  // Each file holds one image of each kind whatever its metadata says, so a stated raster format
  // must not bar tiles of another. The null entry stands for metadata without a format row.
  for (const char* format : std::initializer_list<const char*>{"png", "image/png", "jpg", "webp", nullptr}) {
    SCOPED_TRACE(format ? format : "(no format)");
    std::string file = dir_ + "/small.mbtiles";
    // The passes share one file name; without this the next CREATE TABLE would meet the tables of
    // the pass before.
    fs::remove(file);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE metadata (name, value); CREATE TABLE tiles (zoom_level, tile_column, tile_row, "
                 "tile_data);", nullptr, nullptr, nullptr);
    if (format)
      sqlite3_exec(db, (std::string("INSERT INTO metadata VALUES ('format', '") + format + "')").c_str(), nullptr,
                   nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (2, ?1, 0, ?2)", -1, &ins, nullptr);
    int x = 0;
    for (const std::string* t : {&png, &jpg, &webp}) {
      // SQLite rejects new bindings on a statement that has been stepped and not reset.
      sqlite3_reset(ins);
      sqlite3_bind_int(ins, 1, x++);
      // SQLITE_STATIC makes SQLite use the string's memory without a copy, which holds because the
      // three images outlive the statement.
      sqlite3_bind_blob(ins, 2, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    }
    sqlite3_finalize(ins);
    sqlite3_close(db);
    // A store for each format, since tiles left by an earlier pass would be reported as present
    // instead of written. Hashing also keeps the slash of "image/png" out of the directory name.
    std::string store = dir_ + "/store-" + std::to_string(std::hash<std::string>{}(format ? format : ""));
    ImportResult r = Import(store, "osm", file);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.written, 3u);
    EXPECT_EQ(r.Refused(), 0u);
    // TMS row 0 at zoom 2 is the southernmost, which the store calls row 2^2 - 1 - 0 = 3.
    EXPECT_EQ(Stored(store, "osm")[std::make_tuple(2, int64_t{0}, int64_t{3})], png);
  }
}

// The bounds are what every exported level covers, not their union: a world
// tile at zoom 0 must not stretch a city over the globe.
TEST_F(StoreTest, ExportBoundsAreWhatEveryLevelCovers) {
  Put("osm", 0, 0, 0, 2000);
  Put("osm", 10, 842, 387, 2000);
  Put("osm", 11, 1685, 774, 2000);
  Put("osm", 11, 1686, 775, 2000);
  std::string file = dir_ + "/deep.mbtiles";
  ASSERT_EQ(Export({root_, "osm", file, false}, Selection(std::string("osm"), std::nullopt, std::nullopt)).error, "");
  // Zoom 11's two tiles (columns 1685-1686, rows 774-775) clipped to zoom 10's
  // one (842, 387), which covers columns 1684-1685 of zoom 11: the western one.
  EXPECT_EQ(sql(file, "SELECT value FROM metadata WHERE name IN ('bounds', 'center', 'minzoom', 'maxzoom') "
                      "ORDER BY name"),
            "116.191406,39.909736,116.367188,40.178873\n116.279297,40.044305,5\n11\n0\n");

  // Levels that share no area: the deepest level's extent stands.
  Put("ostrel", 3, 0, 0, 2000);
  Put("ostrel", 4, 15, 15, 2000);
  std::string apart = dir_ + "/apart.mbtiles";
  ASSERT_EQ(Export({root_, "ostrel", apart, false}, Selection(std::string("ostrel"), std::nullopt, std::nullopt)).error,
            "");
  // The tile at zoom 3 lies in the north-west corner of the world and the one at zoom 4 in the
  // south-east, so their overlap is empty. Column 15 of 16 starts at 15 / 16 * 360 - 180 = 157.5,
  // the western edge expected here.
  EXPECT_EQ(sql(apart, "SELECT value FROM metadata WHERE name = 'bounds'"), "157.5,-85.051129,180,-82.676285\n");
}

TEST_F(StoreTest, AnExportOfNothingWritesNoFile) {
  // The store exists and holds a tile, but of another source, so this is an empty selection and
  // not a missing store.
  Put("ostrel", 3, 1, 1, 2000);
  std::string file = dir_ + "/empty.mbtiles";
  ExportResult r = Export({root_, "osm", file, false}, Selection(std::string("osm"), std::nullopt, std::nullopt));
  EXPECT_NE(r.error.find("no tiles of osm"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(file));
  // Makes sure the directory has an entry, since the loop below would pass without checking
  // anything if it had none.
  EXPECT_EQ(fs::directory_iterator(dir_) == fs::directory_iterator(), false);
  for (auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "tiles");  // no temporary left
}

// Bad input: a message, and no tile stored.
struct BadFileCase {
  std::string name;
  std::string sqlOrBytes;  // "sql:" statements for a fresh database, else the file's bytes
  // An empty message means that the import runs to its end without an error and turns the rows
  // down one by one, as the counters say.
  std::string message;     // part of the message expected
  uint64_t empty = 0, notImage = 0, outOfRange = 0, unreadable = 0;
};

// The numbers after the message follow the order of the counters above. A file of no bytes is a
// valid empty database to SQLite, hence "not an MBTiles file" and not the text file's message. At
// zoom 1 columns and rows run from 0 to 1, so column 2 is out of range. The rows of the last two
// cases begin with a PNG signature, so it is the stated format that rules them out.
const BadFileCase kBadFiles[] = {
    {"text file", "bytes:these are not the tiles you are looking for\n", "not an SQLite file"},
    {"empty file", "bytes:", "not an MBTiles file"},
    {"wrong tables", "sql:CREATE TABLE map (a, b); INSERT INTO map VALUES (1, 2);", "not an MBTiles file"},
    {"no metadata", "sql:CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);", "no metadata table"},
    {"tiles without tile_data",
     "sql:CREATE TABLE metadata (name, value); CREATE TABLE tiles (zoom_level, tile_column, tile_row);",
     "no tiles table"},
    {"empty blobs and blobs that are no image",
     "sql:CREATE TABLE metadata (name, value); CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);"
     "INSERT INTO tiles VALUES (1, 0, 0, zeroblob(2000)), (1, 1, 0, zeroblob(0)), (1, 1, 1, x'1f8b0800'),"
     "(2, 0, 0, CAST('<html>' AS BLOB));",
     "", 1, 3, 0, 0},
    {"rows outside their zoom",
     "sql:CREATE TABLE metadata (name, value); CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);"
     "INSERT INTO tiles VALUES (1, 2, 0, zeroblob(2000)), (1, 0, -1, zeroblob(2000)), (31, 0, 0, zeroblob(2000)),"
     "(-1, 0, 0, zeroblob(2000));",
     "", 0, 0, 4, 0},
    {"unreadable rows",
     "sql:CREATE TABLE metadata (name, value); CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);"
     "INSERT INTO tiles VALUES (1, 0, 0, NULL), (1, 0, 0, 'text, not a blob'), ('one', 0, 0, zeroblob(2000)),"
     "(1, 0.5, 0, zeroblob(2000));",
     "", 0, 0, 0, 4},
    // The metadata's word on the format rules a whole file out before any tile is looked at.
    {"vector tiles",
     "sql:CREATE TABLE metadata (name, value); CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);"
     "INSERT INTO metadata VALUES ('format', 'pbf');"
     "INSERT INTO tiles VALUES (1, 0, 0, x'89504e470d0a1a0a00');",
     "gives the format pbf (vector tiles)"},
    {"another format",
     "sql:CREATE TABLE metadata (name, value); CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data);"
     "INSERT INTO metadata VALUES ('format', 'tiff');"
     "INSERT INTO tiles VALUES (1, 0, 0, x'89504e470d0a1a0a00');",
     "gives the format tiff, and the server can only serve raster tiles (png, jpg or webp)"},
};

// StoreTest is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in that base a second time.
class BadFileTest : public StoreTest, public testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFileTest, IsRefusedWithAMessage) {
  const BadFileCase& c = GetParam();
  std::string file = dir_ + "/bad.mbtiles";
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  if (c.sqlOrBytes.rfind("sql:", 0) == 0) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sqlOrBytes.c_str() + 4, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  } else {
    // Skips the 6 characters of "bytes:". The unnamed stream closes at the end of the statement,
    // so the file is complete before the import opens it.
    std::ofstream(file, std::ios::binary) << c.sqlOrBytes.substr(6);
  }
  ImportResult r = Import(root_, "osm", file);
  // An expected empty message needs its own branch: find("") succeeds on any string and would let
  // every error through.
  if (c.message.empty()) EXPECT_EQ(r.error, "");
  else EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
  EXPECT_EQ(r.empty, c.empty);
  EXPECT_EQ(r.notImage, c.notImage);
  EXPECT_EQ(r.outOfRange, c.outOfRange);
  EXPECT_EQ(r.unreadable, c.unreadable);
  EXPECT_EQ(r.written, 0u);
  EXPECT_TRUE(Stored(root_, "osm").empty());
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, testing::ValuesIn(kBadFiles),
                         testing_support::NameCases(kBadFiles, [](const BadFileCase& c) { return c.name; }));

TEST_F(StoreTest, ATruncatedFileIsRefusedWithAMessage) {
  // A file of many pages cut in the middle: its header is SQLite's, its pages are not all there.
  for (int i = 0; i < 40; ++i) Put("osm", 8, i, 1, 5000);
  std::string file = dir_ + "/whole.mbtiles";
  ASSERT_EQ(Export({root_, "osm", file, false}, Selection(std::string("osm"), std::nullopt, std::nullopt)).error, "");
  // The 40 tiles of 5000 bytes make at least 200000 bytes, so the cut removes far more than the
  // last page.
  fs::resize_file(file, fs::file_size(file) / 2);
  ImportResult r = Import(dir_ + "/other", "osm", file);
  EXPECT_NE(r.error, "");
  // Either word will do, so the test does not depend on where in the reading the missing pages are
  // noticed.
  EXPECT_TRUE(r.error.find("damaged") != std::string::npos || r.error.find("malformed") != std::string::npos)
      << r.error;
}

// ---- command lines ----

struct CliCase {
  // Split at single spaces by the test, so an argument that itself contains a space cannot be
  // written here.
  std::string args;  // separated by spaces
  Command::Kind kind;
  std::string message;  // part of it, for errors
};

// A bare number is an age in seconds for -ttl but an error for -older-than, which wants a unit.
// Flags belong to their command, so prune does not know -ttl. They may stand before or after the
// file name, and "-store=" counts as given but empty.
const CliCase kCli[] = {
    {"", Command::Error, "no command given"},
    {"-h", Command::Help, ""},
    {"frobnicate", Command::Error, "unknown command \"frobnicate\""},
    {"stats", Command::Ok, ""},
    {"stats -json -store /srv/tiles", Command::Ok, ""},
    {"stats extra", Command::Error, "unexpected argument \"extra\""},
    {"stats -ttl 7d", Command::Ok, ""},
    {"stats -ttl 604800 -json", Command::Ok, ""},
    {"stats -ttl 0", Command::Error, "want an age of 1s or more"},
    {"stats -ttl soon", Command::Error, "want an age of 1s or more"},
    {"prune -older-than 30d -ttl 7d", Command::Error, "flag provided but not defined: -ttl"},
    {"prune", Command::Error, "-older-than is required"},
    {"prune -older-than 30", Command::Error, "want a duration"},
    {"prune -older-than 30d -source nowhere", Command::Error, "unknown source \"nowhere\""},
    {"prune -older-than 30d -source ../../etc", Command::Error, "unknown source"},
    {"prune -older-than 30d -bbox 1,2,3", Command::Error, "-bbox"},
    {"prune -older-than 30d -zoom 5-3", Command::Error, "-zoom"},
    {"prune -older-than 720h -source osm -bbox 116.2,39.8,116.6,40.1 -zoom 10-12 -dry-run", Command::Ok, ""},
    {"export -o x.mbtiles", Command::Error, "-source is required"},
    {"export -source osm", Command::Error, "-o is required"},
    {"export -source osm -o x.mbtiles -force", Command::Ok, ""},
    {"import -source osm", Command::Error, "no file given"},
    {"import x.mbtiles", Command::Error, "-source is required"},
    {"import -source osm x.mbtiles", Command::Ok, ""},
    {"import x.mbtiles -source osm", Command::Ok, ""},
    {"import -source osm x.mbtiles y.mbtiles", Command::Error, "unexpected argument \"y.mbtiles\""},
    {"stats -store=", Command::Error, "-store is empty"},
};

class CliTest : public testing::TestWithParam<CliCase> {};

TEST_P(CliTest, Parses) {
  const CliCase& c = GetParam();
  std::vector<std::string> args;
  // For "stats extra" the first pass takes 0 to 5 and goes on at 6, the second finds no space and
  // takes the rest up to 11. An empty line gives no arguments at all, which is the "no command
  // given" case.
  for (size_t at = 0; at < c.args.size();) {
    size_t end = c.args.find(' ', at);
    if (end == std::string::npos) end = c.args.size();
    args.push_back(c.args.substr(at, end - at));
    at = end + 1;
  }
  Command cmd = ParseCommandLine("tileproxy-store", args);
  EXPECT_EQ(cmd.kind, c.kind) << cmd.message;
  // Rows without a message pass here whatever the text, as an empty string is found in any other;
  // for those the kind is what counts.
  EXPECT_NE(cmd.message.find(c.message), std::string::npos) << cmd.message;
  EXPECT_FALSE(cmd.usage.empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, CliTest, testing::ValuesIn(kCli),
                         testing_support::NameCases(kCli, [](const CliCase& c) { return c.args; }));

TEST(CliValuesTest, OptionsReachTheCommand) {
  Command c = ParseCommandLine("p", {"prune", "-older-than", "1h30m", "-source", "osm", "-zoom", "3-5", "-dry-run",
                                     "-store", "/srv/t"});
  ASSERT_EQ(c.kind, Command::Ok) << c.message;
  EXPECT_EQ(c.sub, Sub::Prune);
  // Durations may combine units and arrive in seconds: 1h30m is 3600 + 1800 = 5400.
  EXPECT_EQ(c.olderThan.count(), 5400);
  EXPECT_EQ(c.source, "osm");
  // Has to stop the test on failure, because the next lines dereference the optional.
  ASSERT_TRUE(c.zoom);
  EXPECT_EQ(c.zoom->min, 3);
  EXPECT_EQ(c.zoom->max, 5);
  EXPECT_TRUE(c.dryRun);
  EXPECT_EQ(c.store, "/srv/t");
  for (const char* ttl : {"7d", "604800"}) {
    Command st = ParseCommandLine("p", {"stats", "-ttl", ttl});
    ASSERT_TRUE(st.ttl) << ttl;
    EXPECT_EQ(st.ttl->count(), 604800);
  }
  // No -ttl leaves the option unset rather than zero, so the command can tell that staleness was
  // not asked for.
  EXPECT_FALSE(ParseCommandLine("p", {"stats"}).ttl);
  Command i = ParseCommandLine("p", {"import", "city.mbtiles", "-source", "ostrel"});
  EXPECT_EQ(i.input, "city.mbtiles");
  EXPECT_EQ(i.source, "ostrel");
}

}  // namespace
}  // namespace tileproxy::storetool
