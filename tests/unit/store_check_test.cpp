// The seeder's view of the store: when a 200 counts as stored, and how a stale
// tile is moved aside for its refresh and dropped or put back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "seed/store_check.hpp"

namespace tileproxy::seed {
namespace {

namespace fs = std::filesystem;

// Keeps a store for the key "ostrel" under a scratch root. The root is passed to StoreView, so
// unlike the tile store's tests these leave the working directory alone.
class StoreCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/store_check_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes the tile where StoreView expects it, replacing one already there, and sets its
  // modification time back by the given age.
  std::string put(const Tile& t, const std::string& bytes, std::chrono::hours age = std::chrono::hours(0)) {
    StoreView view(root_, "ostrel");
    std::string path = view.TilePath(t);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    // Must come after the write: the unnamed stream above is closed at the end of its statement,
    // and a later write would set the time to now again.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Files in the tile's directory, the tile's own name left out.
  static std::vector<std::string> others(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
      if (e.path() != path) out.push_back(e.path().filename());
    return out;
  }

  std::string root_;
  std::vector<std::string> warnings_;
  // Collects warnings through this, so a StoreCheck built with it must not outlive the fixture.
  StoreCheck::Warn warn_ = [this](const std::string& w) { warnings_.push_back(w); };
};

const Tile kTile{10, 842, 387};
// They differ in letter and in length, and both are above the 1024 bytes at which a body counts as
// a tile.
const std::string kOld(2000, 'o'), kNew(3000, 'n');

// An answer to one request and what it counts as. The byte count is that of the answer and is
// independent of the file, which has 2000 bytes whenever onDisk holds.
struct VerdictCase {
  std::string name;
  bool onDisk;
  int status;
  uint64_t bytes;
  Outcome want;
};

class StoreCheckVerdictTest : public StoreCheckTest, public testing::WithParamInterface<VerdictCase> {};

TEST_P(StoreCheckVerdictTest, Counts) {
  const VerdictCase& c = GetParam();
  if (c.onDisk) put(kTile, kOld);
  StoreView view(root_, "ostrel");
  // The arguments say that the store was named explicitly and that there is no age limit, so
  // nothing is refreshed here.
  StoreCheck check(view, true, std::nullopt, warn_);
  EXPECT_EQ(check.Verdict(kTile, c.status, c.bytes), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StoreCheckVerdictTest,
    testing::Values(VerdictCase{"StoredTile", true, 200, 2000, Outcome::Stored},
                    VerdictCase{"MissingTile", false, 200, 2000, Outcome::Unstored},
                    // A short tile the store holds (imported) counts; an empty body never does.
                    VerdictCase{"ShortStoredTile", true, 200, 300, Outcome::Stored},
                    VerdictCase{"ShortBodyNotStored", false, 200, 300, Outcome::Unstored},
                    VerdictCase{"EmptyBody", true, 200, 0, Outcome::Unstored},
                    VerdictCase{"NotFound", false, 404, 0, Outcome::Empty},
                    VerdictCase{"Refused", false, 403, 10, Outcome::Refused},
                    VerdictCase{"NoAnswer", false, 0, 0, Outcome::Failed}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

// A tile the store held before it was asked for counts apart from one fetched for the request.
TEST_F(StoreCheckTest, TilesAlreadyStoredAreToldFromTilesFetchedNow) {
  StoreView view(root_, "ostrel");
  StoreCheck check(view, true, std::nullopt, warn_);
  check.BeforeRequest(kTile);
  put(kTile, kNew);  // the server fetches and stores it meanwhile
  EXPECT_EQ(check.Verdict(kTile, 200, 2000), Outcome::Stored);
  check.BeforeRequest(kTile);  // asked again: there from the start now
  EXPECT_EQ(check.Verdict(kTile, 200, 2000), Outcome::AlreadyStored);
  check.BeforeRequest(kTile);
  EXPECT_EQ(check.Verdict(kTile, 503, 0), Outcome::Failed);  // a failure stays one, wherever the tile is
}

TEST_F(StoreCheckTest, DefaultStoreThatIsNotThereIsNotChecked) {
  StoreView view(root_ + "/absent", "ostrel");
  StoreCheck unnamed(view, false, std::nullopt, warn_);
  EXPECT_EQ(unnamed.Verdict(kTile, 200, 2000), Outcome::Stored);
  EXPECT_EQ(unnamed.Verdict(kTile, 200, 1023), Outcome::Unstored);  // shorter than any fetched tile
  EXPECT_NE(unnamed.UncheckedNote(), "");
  StoreCheck named(view, true, std::nullopt, warn_);
  EXPECT_EQ(named.Verdict(kTile, 200, 2000), Outcome::Unstored);
  EXPECT_EQ(named.UncheckedNote(), "");
}

TEST_F(StoreCheckTest, KeyThatIsNoDirectoryNameSeesNoStore) {
  // As a path part, ".." would climb out of the root, "." would be the root itself and "a/b" would
  // reach two levels down.
  for (const char* key : {"..", ".", "a/b", ""}) {
    StoreView view(root_, key);
    EXPECT_FALSE(view.Usable()) << key;
    EXPECT_FALSE(view.Probe(kTile).tile) << key;
  }
}

TEST_F(StoreCheckTest, RefreshReplacesOnSuccessAndKeepsOnFailure) {
  struct Case {
    const char* name;
    int status;
    uint64_t bytes;
    bool serverStores;  // whether the server put a new tile in place during the request
    bool refreshed;
  };
  for (const Case& c : {Case{"Fetched", 200, 3000, true, true}, Case{"Failed", 503, 0, false, false},
                        Case{"TooSmall", 404, 0, false, false}, Case{"ShortBody", 200, 10, false, false}}) {
    SCOPED_TRACE(c.name);
    std::string path = put(kTile, kOld, std::chrono::hours(24 * 40));
    StoreView view(root_, "ostrel");
    StoreCheck check(view, true, StaleAge{WallClock::now(), std::chrono::hours(24 * 30)}, warn_);
    check.BeforeRequest(kTile);
    EXPECT_FALSE(fs::exists(path)) << "not moved aside";
    ASSERT_EQ(others(path).size(), 1u);
    EXPECT_NE(others(path)[0].find(".tmp-seed-"), std::string::npos);
    if (c.serverStores) put(kTile, kNew);
    check.AfterRequest(kTile, c.status, c.bytes);
    check.Verdict(kTile, c.status, c.bytes);
    EXPECT_EQ(read(path), c.refreshed ? kNew : kOld);
    EXPECT_EQ(others(path), std::vector<std::string>{});
    EXPECT_EQ(check.Refreshes().stale, 1u);
    EXPECT_EQ(check.Refreshes().refreshed, c.refreshed ? 1u : 0u);
    EXPECT_EQ(check.Refreshes().kept, c.refreshed ? 0u : 1u);
    fs::remove(path);
  }
  EXPECT_EQ(warnings_, std::vector<std::string>{});
}

TEST_F(StoreCheckTest, FreshTilesStayAndAbandonedOnesGoBack) {
  std::string fresh = put(kTile, kOld);
  Tile staleTile{10, 842, 388};
  std::string stale = put(staleTile, kOld, std::chrono::hours(24 * 40));
  StoreView view(root_, "ostrel");
  StoreCheck check(view, true, StaleAge{WallClock::now(), std::chrono::hours(24 * 30)}, warn_);
  check.BeforeRequest(kTile);
  EXPECT_TRUE(fs::exists(fresh));
  check.BeforeRequest(staleTile);
  EXPECT_FALSE(fs::exists(stale));
  // The run ends with the request in flight.
  check.RestoreAll();
  EXPECT_EQ(read(stale), kOld);
  EXPECT_EQ(check.Refreshes().kept, 1u);
}

TEST_F(StoreCheckTest, TileArrivedWhileAsideWinsOverTheOld) {
  std::string path = put(kTile, kOld, std::chrono::hours(24 * 40));
  Aside a;
  // Both MoveAside and Restore give a result that converts to false on success.
  ASSERT_FALSE(MoveAside(path, a));
  put(kTile, kNew);  // a client's request fetched it meanwhile
  // Finding a newer tile at the name isn't an error: the old copy is dropped, and the directory
  // holds just the new tile.
  EXPECT_FALSE(Restore(a));
  EXPECT_EQ(read(path), kNew);
  EXPECT_EQ(others(path), std::vector<std::string>{});
}

}  // namespace
}  // namespace tileproxy::seed
