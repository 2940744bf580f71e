#include "provider/coalesce.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "case_names.hpp"

namespace tileproxy::provider::coalesce {
namespace {

struct SettingCase {
  const char* text;
  bool on;
  bool refused;
};

constexpr SettingCase kSettings[] = {
    {nullptr, false, false}, {"0", false, false}, {"1", true, false},  {"", false, true},
    {"2", false, true},      {"true", false, true}, {"on", false, true}, {" 1", false, true},
    {"01", false, true},     {"1\n", false, true},
};

class CoalesceSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(CoalesceSettingTest, Outcome) {
  const SettingCase& c = GetParam();
  bool on = !c.on;
  auto err = ParseSetting(c.text, on);
  if (c.refused) {
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, std::string("TILEPROXY_COALESCE must be 0 or 1, not \"") + c.text + "\"");
    return;
  }
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(on, c.on);
}

INSTANTIATE_TEST_SUITE_P(Table, CoalesceSettingTest, ::testing::ValuesIn(kSettings),
                         testing_support::NameCases(kSettings, [](const SettingCase& c) {
                           return c.text ? std::string("is ") + c.text : std::string("unset");
                         }));

TEST(Coalesce, OneFlightPerTileKeyXYAndZ) {
  size_t before = Flights();
  {
    Ticket first = Join("osm", 1, 2, 3);
    Ticket same = Join("osm", 1, 2, 3);
    EXPECT_TRUE(first.Leads());
    EXPECT_FALSE(same.Leads());
    // Each other tile leads a flight of its own.
    std::vector<Ticket> others;
    others.push_back(Join("google", 1, 2, 3));
    others.push_back(Join("osm", 2, 1, 3));
    others.push_back(Join("osm", 1, 3, 2));
    others.push_back(Join("osm", -1, 2, 3));
    others.push_back(Join("osm", 1, 2, 33));
    for (const Ticket& t : others) EXPECT_TRUE(t.Leads());
    EXPECT_EQ(Flights(), before + 6);
  }
  EXPECT_EQ(Flights(), before);
  // The flight has ended: the next request for the tile leads anew.
  Ticket again = Join("osm", 1, 2, 3);
  EXPECT_TRUE(again.Leads());
}

Outcome tile(std::string bytes) {
  Outcome o;
  o.status = 200;
  o.contentType = "image/png";
  o.body = std::make_shared<const std::string>(std::move(bytes));
  return o;
}

// Followers on several event loops get the one outcome, each on its own thread,
// sharing the fetched bytes rather than copies of them.
TEST(Coalesce, EveryFollowerGetsTheOutcomeOnItsOwnThread) {
  constexpr int kThreads = 3, kEach = 20;
  Ticket lead = Join("osm", 7, 7, 7);
  ASSERT_TRUE(lead.Leads());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::atomic<int> waiting{0}, answered{0}, wrongThread{0}, wrongBody{0};
  const std::string* shared = nullptr;
  Outcome published = tile("fetched bytes");
  shared = published.body.get();
  for (int t = 0; t < kThreads; ++t) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& ioc = *contexts.back();
    for (int i = 0; i < kEach; ++i) {
      Ticket follower = Join("osm", 7, 7, 7);
      ASSERT_FALSE(follower.Leads());
      asio::co_spawn(
          ioc,
          [&, flight = std::move(follower.follow)]() mutable -> awaitable<void> {
            auto before = std::this_thread::get_id();
            ++waiting;
            Outcome o = co_await Await(std::move(flight));
            if (std::this_thread::get_id() != before) ++wrongThread;
            if (o.status != 200 || o.contentType != "image/png" || o.body.get() != shared) ++wrongBody;
            ++answered;
          },
          asio::detached);
    }
    threads.emplace_back([&ioc] { ioc.run(); });
  }
  while (waiting.load() < kThreads * kEach) std::this_thread::yield();
  lead.lead.Publish(published);
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(wrongBody.load(), 0);
}

// Between the outcome and the end of the fetching request (its store write),
// a newcomer joins the flight and gets the outcome at once: nobody falls
// between the flight and the store and fetches the tile again.
TEST(Coalesce, ARequestThatJoinsAfterTheOutcomeGetsItAtOnce) {
  Ticket lead = Join("osm", 8, 8, 8);
  lead.lead.Publish(tile("late"));
  lead.lead.Publish(tile("a second outcome is no outcome"));
  Ticket follower = Join("osm", 8, 8, 8);
  ASSERT_FALSE(follower.Leads());
  asio::io_context ioc;
  Outcome got;
  asio::co_spawn(
      ioc, [&]() -> awaitable<void> { got = co_await Await(std::move(follower.follow)); }, asio::detached);
  ioc.run();
  ASSERT_TRUE(got.body);
  EXPECT_EQ(*got.body, "late");
}

// A fetching request that ends without an outcome (a panic unwinds it) still
// answers its followers: as the panic's own answer, 500 without a body.
TEST(Coalesce, AnAbandonedFlightAnswersItsFollowers500) {
  asio::io_context ioc;
  Outcome got = tile("never");
  auto lead = std::make_unique<Ticket>(Join("osm", 9, 9, 9));
  Ticket follower = Join("osm", 9, 9, 9);
  asio::co_spawn(
      ioc, [&]() -> awaitable<void> { got = co_await Await(std::move(follower.follow)); }, asio::detached);
  ioc.poll();
  lead.reset();
  ioc.restart();
  ioc.run();
  EXPECT_EQ(got.status, 500);
  EXPECT_FALSE(got.body);
  EXPECT_TRUE(Join("osm", 9, 9, 9).Leads());
}

}  // namespace
}  // namespace tileproxy::provider::coalesce
