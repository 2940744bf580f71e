// The refresh of stale tiles: its setting, and the registry that lets one
// refresh per tile run and keeps a failed tile untried for a while.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "provider/refresh_registry.hpp"
#include "provider/tile_ttl.hpp"
#include "storage/tile_age.hpp"

namespace tileproxy::provider {
namespace {

using namespace std::chrono_literals;

TEST(TileTTL, SettingAndTheRestAfterAFailure) {
  const struct {
    const char* text;
    int64_t ttl;         // when accepted
    int64_t restSeconds;
  } accepted[] = {{nullptr, 0, 10},         {"1", 1, 10},
                  {"99", 99, 10},           {"604800", 604800, 60480},
                  {"315360000", 315360000, 31536000}};
  for (const auto& c : accepted) {
    EXPECT_FALSE(ApplyTileTTL(c.text)) << (c.text ? c.text : "unset");
    EXPECT_EQ(TileTTL(), c.ttl);
    EXPECT_EQ(RetryAfterFailure(), std::chrono::seconds(c.restSeconds));
  }
  for (const char* bad : {"0", "", "-5", "1.5", "7d", " 60", "315360001"}) {
    auto err = ApplyTileTTL(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(*err, std::string("TILEPROXY_TILE_TTL must be a whole number of seconds from 1 to 315360000, not \"") +
                        bad + "\"");
  }
  EXPECT_FALSE(ApplyTileTTL(nullptr));
}

TEST(TileAge, StaleOnlyPastTheTTL) {
  EXPECT_FALSE(storage::IsStale(1000, 1060, 60));
  EXPECT_TRUE(storage::IsStale(1000, 1061, 60));
  EXPECT_FALSE(storage::IsStale(2000, 1000, 60));  // a file time ahead of the clock
}

TEST(RefreshRegistry, OneRefreshPerTileAndARestAfterIt) {
  RefreshRegistry r;
  const auto t0 = RefreshRegistry::Clock::now();
  const RefreshRegistry::Key a{0, 1, 2, 3}, b{0, 1, 2, 4}, otherSource{1, 1, 2, 3};
  EXPECT_TRUE(r.Claim(a, t0));
  EXPECT_FALSE(r.Claim(a, t0));  // under way
  EXPECT_FALSE(r.Claim(a, t0 + 1h));
  EXPECT_TRUE(r.Claim(b, t0));
  EXPECT_TRUE(r.Claim(otherSource, t0));
  r.Finish(a, t0 + 10s);
  EXPECT_FALSE(r.Claim(a, t0 + 9s));  // resting
  EXPECT_TRUE(r.Claim(a, t0 + 10s));
}

TEST(RefreshRegistry, EndedRestsAreClearedOutAsItGrows) {
  RefreshRegistry r;
  const auto t0 = RefreshRegistry::Clock::now();
  for (int64_t y = 0; y < 5000; ++y) {
    ASSERT_TRUE(r.Claim({0, 0, y, 0}, t0));
    r.Finish({0, 0, y, 0}, t0 + 1s);
  }
  EXPECT_GE(r.Size(), 5000u);
  for (int64_t y = 5000; y < 10000; ++y) ASSERT_TRUE(r.Claim({0, 0, y, 0}, t0 + 2s));
  EXPECT_LE(r.Size(), 6000u);  // the 5000 that rested past their time are mostly gone
  EXPECT_FALSE(r.Claim({0, 0, 9999, 0}, t0 + 2s));  // those under way stay
}

TEST(RefreshRegistry, ManyThreadsOneWinnerPerTile) {
  RefreshRegistry r;
  const auto t0 = RefreshRegistry::Clock::now();
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int64_t y = 0; y < 200; ++y)
        if (r.Claim({2, 5, y, 9}, t0)) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 200);
}

}  // namespace
}  // namespace tileproxy::provider
