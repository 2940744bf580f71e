// The store's ceiling: its setting, the ledger of tiles, the rings of hits,
// and the keeper removing the least recently used tiles from a real store in
// a scratch directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "case_names.hpp"
#include "ceiling/hit_record.hpp"
#include "ceiling/keeper.hpp"
#include "ceiling/ledger.hpp"
#include "ceiling/setting.hpp"

namespace tileproxy::ceiling {
namespace {

struct SizeCase {
  const char* text;
  uint64_t bytes;     // when accepted
  const char* error;  // the reason after the setting's message, nullptr: accepted
};

constexpr SizeCase kSizes[] = {
    {"20GB", 20ULL << 30, nullptr},
    {"1.5MB", 1572864, nullptr},
    {"4096", 4096, nullptr},
    {"1", 1, nullptr},
    {"0", 0, "the store needs room for a tile"},
    {"0.5", 0, "the store needs room for a tile"},
    {"0GB", 0, "the store needs room for a tile"},
    {"-1GB", 0, "size cannot be negative"},
    {"20XB", 0, "bad size suffix: XB"},
    {"", 0, "the size must be specified as a suffix e.g 5MB"},
    {"twenty", 0, "cannot read \"twen\" as a number: invalid syntax"},
    {"5000TB", 0, "larger than any store"},
};

class StoreMaxSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StoreMaxSizeTest, Reads) {
  const SizeCase& c = GetParam();
  uint64_t bytes = 77;
  auto err = ParseStoreMaxSize(c.text, bytes);
  if (!c.error) {
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(bytes, c.bytes);
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, std::string("TILEPROXY_STORE_MAX_SIZE must be a size such as 20GB or 500MB (a number with KB, MB, "
                              "GB or TB after it), above 0, not \"") +
                      c.text + "\": " + c.error);
  EXPECT_EQ(bytes, 77u);
}

INSTANTIATE_TEST_SUITE_P(Table, StoreMaxSizeTest, ::testing::ValuesIn(kSizes),
                         testing_support::NameCases(kSizes, [](const SizeCase& c) { return std::string(c.text); }));

TEST(StoreMaxSize, UnsetLeavesNoCeiling) {
  uint64_t bytes = 0;
  EXPECT_FALSE(ParseStoreMaxSize(nullptr, bytes));
  EXPECT_EQ(bytes, 0u);
}

TileId tile(int64_t x, int64_t y = 0, uint8_t z = 5, uint8_t source = 0) { return {source, z, x, y}; }

TEST(Ledger, CountsWhatIsStoredUsedAndForgotten) {
  Ledger l;
  l.Store(tile(1), 100, 10);
  l.Store(tile(2), 200, 10);
  l.Store(tile(1, 0, 5, 1), 50, 10);  // the same place in another source
  EXPECT_EQ(l.Tiles(), 3u);
  EXPECT_EQ(l.Bytes(), 350u);
  l.Store(tile(1), 120, 11);  // replaced
  EXPECT_EQ(l.Bytes(), 370u);
  EXPECT_FALSE(l.Use(tile(3), 30, 12, 3600));  // served, not known yet: taken in
  EXPECT_EQ(l.Bytes(), 400u);
  EXPECT_EQ(l.Forget(tile(2)), 200u);
  EXPECT_EQ(l.Forget(tile(2)), 0u);
  EXPECT_EQ(l.Tiles(), 3u);
  EXPECT_EQ(l.Bytes(), 200u);
  EXPECT_EQ(l.Find(tile(1))->used, 11u);
  EXPECT_EQ(l.Find(tile(2)), nullptr);
}

TEST(Ledger, AUseIsDueForTheFileOnceItsTimesLagByTheInterval) {
  Ledger l;
  l.Found(tile(1), 100, 1000);
  EXPECT_FALSE(l.Use(tile(1), 100, 4599, 3600));
  EXPECT_TRUE(l.Use(tile(1), 100, 4600, 3600));
  l.Persisted(tile(1), 4600);
  EXPECT_FALSE(l.Use(tile(1), 100, 4601, 3600));
}

TEST(Ledger, OldestAreTheLeastRecentlyUsedUpToTheBytesAsked) {
  Ledger l;
  // Uses spread over years and over seconds: the steps of the choice must
  // find the few oldest either way.
  for (int64_t i = 0; i < 1000; ++i) l.Found(tile(i % 37, i), 10, static_cast<uint32_t>(1'000'000 + i * 97'000));
  std::vector<Victim> v = l.Oldest(95);
  ASSERT_EQ(v.size(), 10u);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].id, tile(static_cast<int64_t>(i) % 37, static_cast<int64_t>(i)));
  l.Use(tile(0, 0), 10, 2'000'000'000, 3600);  // the oldest, used now: last in line
  v = l.Oldest(10);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].id, tile(1, 1));
  EXPECT_EQ(l.Oldest(0).size(), 0u);
  EXPECT_EQ(l.Oldest(1'000'000).size(), 1000u);  // more than there is: everything, oldest first
}

TEST(Ledger, AWalkTakesOverButKeepsWhatCameInSinceItStarted) {
  Ledger live;
  live.Store(tile(1), 100, 50);    // before the walk: the walk's word counts
  live.Store(tile(2), 100, 50);    // before, and gone by the walk: forgotten
  live.Store(tile(3), 300, 105);   // stored while the walk went on, the walk missed it: kept
  live.Use(tile(4), 40, 110, 3600);  // used while the walk went on
  Ledger walked;
  walked.Found(tile(1), 111, 40);
  walked.Found(tile(4), 44, 30);
  walked.Found(tile(5), 500, 20);  // another instance's tile
  live.Adopt(std::move(walked), 100);
  EXPECT_EQ(live.Tiles(), 4u);
  EXPECT_EQ(live.Find(tile(1))->size, 111u);
  EXPECT_EQ(live.Find(tile(1))->used, 50u);
  EXPECT_EQ(live.Find(tile(2)), nullptr);
  EXPECT_EQ(live.Find(tile(3))->size, 300u);
  EXPECT_EQ(live.Find(tile(4))->size, 40u);
  EXPECT_EQ(live.Find(tile(4))->used, 110u);
  EXPECT_EQ(live.Find(tile(5))->used, 20u);
  EXPECT_EQ(live.Bytes(), 111u + 300 + 40 + 500);
}

TEST(HitRing, TakesEachNoteOnceAndTheNewestWhenOverrun) {
  HitRing ring;
  std::vector<int64_t> got;
  auto take = [&] {
    got.clear();
    ring.Take([&](const Hit& h) { got.push_back(h.x); });
  };
  ring.Put({3, 17, 5, -6, 123456789});
  Hit seen;
  ring.Take([&](const Hit& h) { seen = h; });
  EXPECT_EQ(seen.source, 3);
  EXPECT_EQ(seen.z, 17);
  EXPECT_EQ(seen.x, 5);
  EXPECT_EQ(seen.y, -6);
  EXPECT_EQ(seen.size, 123456789u);
  take();
  EXPECT_TRUE(got.empty());
  for (int64_t i = 0; i < static_cast<int64_t>(HitRing::kSlots) + 100; ++i) ring.Put({0, 0, i, 0, 1});
  take();
  ASSERT_EQ(got.size(), HitRing::kSlots);
  EXPECT_EQ(got.front(), 100);
  EXPECT_EQ(got.back(), static_cast<int64_t>(HitRing::kSlots) + 99);
}

// A writer far faster than the reader: every note read is one that was put
// whole (x, y and size always agree), never a mix of two.
TEST(HitRing, ANoteIsReadWholeOrNotAtAll) {
  HitRing ring;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t i = 0; !done; ++i) ring.Put({1, 2, i, -i, static_cast<uint64_t>(i) * 3});
  });
  uint64_t notes = 0, mixed = 0;
  while (notes < 200000) {
    ring.Take([&](const Hit& h) {
      ++notes;
      if (h.y != -h.x || h.size != static_cast<uint64_t>(h.x) * 3 || h.source != 1 || h.z != 2) ++mixed;
    });
  }
  done = true;
  writer.join();
  EXPECT_EQ(mixed, 0u);
}

// A store in a scratch directory, with tiles of known sizes and times.
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tileproxy-ceiling-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string path(const char* source, int z, int64_t x, int64_t y) const {
    return root_ + "/" + source + "/tiles_v1/" + std::to_string(z) + "/" + std::to_string(x) + "/" +
           std::to_string(y) + ".png";
  }
  // A tile of size bytes last used (and modified) at t seconds.
  void put(const std::string& p, size_t size, time_t t) const {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 't');
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  static bool exists(const std::string& p) { return std::filesystem::exists(p); }

  Keeper::Options options(uint64_t ceiling) const {
    Keeper::Options o;
    o.root = root_;
    o.ceiling = ceiling;
    o.sources = {"google", "osm", "ostrel"};
    return o;
  }

  std::string root_;
};

TEST_F(KeeperTest, RemovesTheLeastRecentlyUsedDownToNineTenths) {
  const time_t now = ::time(nullptr);
  for (int i = 0; i < 10; ++i) put(path("osm", 3, i, 0), 1000, now - 10000 + i * 100);  // osm tile i: older for lower i
  put(root_ + "/tilesterrain/0/0/0.terrain", 50000, now - 90000);                    // the operator's, never counted
  put(root_ + "/retired/tiles_v1/3/0/0.png", 50000, now - 90000);                    // no source of the table
  Keeper k(options(9500));
  k.WalkNow();
  EXPECT_TRUE(k.Known());
  EXPECT_EQ(k.Bytes(), 10000u);
  EXPECT_EQ(k.Tiles().Tiles(), 10u);
  k.Step();
  EXPECT_EQ(k.Bytes(), 8000u);  // the first at or under 8550
  for (int i = 0; i < 10; ++i) EXPECT_EQ(exists(path("osm", 3, i, 0)), i >= 2) << i;
  EXPECT_TRUE(exists(root_ + "/tilesterrain/0/0/0.terrain"));
  EXPECT_TRUE(exists(root_ + "/retired/tiles_v1/3/0/0.png"));
  k.Step();  // under the ceiling: nothing more goes
  EXPECT_EQ(k.Bytes(), 8000u);
}

TEST_F(KeeperTest, UsedAndStoredTilesStayAndAStoredOneCounts) {
  const time_t now = ::time(nullptr);
  for (int i = 0; i < 10; ++i) put(path("osm", 3, i, 0), 1000, now - 10000 + i * 100);
  Keeper k(options(10000));
  k.WalkNow();
  // The two oldest are served, through this thread's ring, as requests note them.
  NoteHit({1, 3, 0, 0, 1000});
  NoteHit({1, 3, 1, 0, 1000});
  put(path("ostrel", 4, 1, 1), 2000, now);
  k.Stored({2, 4, 1, 1}, 2000);
  k.Step();
  EXPECT_LE(k.Bytes(), 9000u);
  EXPECT_TRUE(exists(path("osm", 3, 0, 0)));
  EXPECT_TRUE(exists(path("osm", 3, 1, 0)));
  EXPECT_TRUE(exists(path("ostrel", 4, 1, 1)));
  for (int i = 2; i < 5; ++i) EXPECT_FALSE(exists(path("osm", 3, i, 0))) << i;
  for (int i = 5; i < 10; ++i) EXPECT_TRUE(exists(path("osm", 3, i, 0))) << i;
}

// What the file shows wins over what the ledger last knew: a tile another
// instance served since (its access time says so) is kept.
TEST_F(KeeperTest, ATileUsedElsewhereSinceIsKept) {
  const time_t now = ::time(nullptr);
  for (int i = 0; i < 10; ++i) put(path("osm", 3, i, 0), 1000, now - 10000 + i * 100);
  Keeper k(options(9500));
  k.WalkNow();
  const struct timespec used[2] = {{now, 0}, {UTIME_OMIT, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("osm", 3, 0, 0).c_str(), used, 0), 0);
  k.Step();
  EXPECT_EQ(k.Bytes(), 8000u);
  EXPECT_TRUE(exists(path("osm", 3, 0, 0)));
  EXPECT_FALSE(exists(path("osm", 3, 1, 0)));
  EXPECT_FALSE(exists(path("osm", 3, 2, 0)));
  for (int i = 3; i < 10; ++i) EXPECT_TRUE(exists(path("osm", 3, i, 0))) << i;
}

// Two instances over one store keep one total: what one stores, the other
// counts; the one that removes takes the total down for both, and the other,
// finding it there, removes nothing; a tile it knew and the first removed is
// forgotten without counting as freed.
TEST_F(KeeperTest, TwoKeepersOnOneStoreShareTheTotalAndTheWork) {
  const time_t now = ::time(nullptr);
  for (int i = 0; i < 20; ++i) put(path("osm", 3, i, 0), 1000, now - 10000 + i * 100);
  Keeper a(options(22000)), b(options(22000));
  a.WalkNow();
  b.WalkNow();
  EXPECT_EQ(a.Bytes(), 20000u);
  EXPECT_EQ(b.Bytes(), 20000u);
  // Each stores some of its own: 4000 bytes more, 24000 in all.
  for (int i = 0; i < 2; ++i) {
    put(path("ostrel", 4, i, 0), 1000, now);
    a.Stored({2, 4, i, 0}, 1000);
    put(path("ostrel", 4, i, 1), 1000, now);
    b.Stored({2, 4, i, 1}, 1000);
  }
  a.Step();  // a alone knows 22000: at the ceiling, not over it
  EXPECT_EQ(a.Bytes(), 22000u);
  b.Step();  // b learns of a's: over, and removes down to 19800
  EXPECT_EQ(b.Bytes(), 19000u);
  a.Step();
  EXPECT_EQ(a.Bytes(), 19000u);
  size_t left = 0;
  for (int i = 0; i < 20; ++i) left += exists(path("osm", 3, i, 0));
  EXPECT_EQ(left, 15u);
  EXPECT_TRUE(exists(root_ + "/.tileproxy-store-bytes"));

  // a's next removal meets the tiles b removed as gone, counts them as
  // nothing freed, and removes just enough of the rest.
  for (int i = 2; i < 6; ++i) {
    put(path("ostrel", 5, i, 0), 1000, now);
    a.Stored({2, 5, i, 0}, 1000);
  }
  a.Step();
  EXPECT_EQ(a.Bytes(), 19000u);
  left = 0;
  for (int i = 0; i < 20; ++i) left += exists(path("osm", 3, i, 0));
  EXPECT_EQ(left, 11u);
  // And a walk of the store agrees with the total kept.
  a.WalkNow();
  EXPECT_EQ(a.Bytes(), 19000u);
}

TEST_F(KeeperTest, AStoreThatIsNotThereYetIsEmpty) {
  Keeper::Options o = options(1000);
  o.root = root_ + "/tiles";
  Keeper k(o);
  k.WalkNow();
  EXPECT_TRUE(k.Known());
  EXPECT_EQ(k.Bytes(), 0u);
  k.Step();
}

}  // namespace
}  // namespace tileproxy::ceiling
