/*
 * Tests the reading of the two gate settings, and the gate that bounds concurrent fetches per key.
 * A coroutine awaits Enter and gets a Pass that holds a place, or one that holds none after the
 * queue timeout; releasing or dropping the Pass frees the place for the next in the queue. The
 * single-threaded tests spawn coroutines, step the event loop with settle and then read InFlight
 * and Queued, so each hand-over can be seen by itself. The last test runs four event loops on
 * threads of their own against one gate.
 */
#include "provider/upstream_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "case_names.hpp"

namespace tileproxy::provider {
namespace {

using namespace std::chrono_literals;

struct SettingsCase {
  const char* max;
  const char* timeout;
  uint64_t wantMax;
  int wantSeconds;
  const char* error;  // nullptr: accepted
};

// Both ends of each range are here with a value just outside: 10000 passes and 10001 does not,
// 3600 passes and 3601 does not. With no maximum given, 0 stands for no ceiling and the timeout
// still reads 30 seconds. A trailing blank or a fraction is refused rather than cut short.
constexpr SettingsCase kSettings[] = {
    {nullptr, nullptr, 0, 30, nullptr},
    {"2", nullptr, 2, 30, nullptr},
    {"1", "1", 1, 1, nullptr},
    {"10000", "3600", 10000, 3600, nullptr},
    {"0", nullptr, 0, 0, "TILEPROXY_UPSTREAM_MAX must be a whole number of fetches from 1 to 10000, not \"0\""},
    {"10001", nullptr, 0, 0,
     "TILEPROXY_UPSTREAM_MAX must be a whole number of fetches from 1 to 10000, not \"10001\""},
    {"", nullptr, 0, 0, "TILEPROXY_UPSTREAM_MAX must be a whole number of fetches from 1 to 10000, not \"\""},
    {"-1", nullptr, 0, 0, "TILEPROXY_UPSTREAM_MAX must be a whole number of fetches from 1 to 10000, not \"-1\""},
    {"2 ", nullptr, 0, 0, "TILEPROXY_UPSTREAM_MAX must be a whole number of fetches from 1 to 10000, not \"2 \""},
    {nullptr, "5", 0, 0,
     "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT is set without TILEPROXY_UPSTREAM_MAX: without a ceiling nothing queues"},
    {"2", "0", 0, 0,
     "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT must be a whole number of seconds from 1 to 3600, not \"0\""},
    {"2", "3601", 0, 0,
     "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT must be a whole number of seconds from 1 to 3600, not \"3601\""},
    {"2", "1.5", 0, 0,
     "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT must be a whole number of seconds from 1 to 3600, not \"1.5\""},
};

class GateSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(GateSettingsTest, Outcome) {
  const SettingsCase& c = GetParam();
  GateSettings got;
  got.max = 77;  // left alone on a refusal
  auto err = ParseGateSettings(c.max, c.timeout, got);
  if (c.error) {
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.error);
    EXPECT_EQ(got.max, 77u);
    return;
  }
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(got.max, c.wantMax);
  EXPECT_EQ(got.queueTimeout, std::chrono::seconds(c.wantSeconds));
}

INSTANTIATE_TEST_SUITE_P(Table, GateSettingsTest, ::testing::ValuesIn(kSettings),
                         testing_support::NameCases(kSettings, [](const SettingsCase& c) {
                           return std::string(c.max ? c.max : "unset") + " " + (c.timeout ? c.timeout : "unset");
                         }));

// Runs every handler that is ready, without waiting for timers.
void settle(asio::io_context& ioc) {
  // A context that runs out of work is stopped, and poll would then return at once without running
  // what a later Release made ready; restart must come first.
  ioc.restart();
  while (ioc.poll() > 0) {
  }
}

TEST(UpstreamGate, QueuedFetchesStartInArrivalOrderAsPlacesFree) {
  asio::io_context ioc;
  // An hour's timeout cannot run out during the test, so a queued fetch gains its place by a
  // Release alone.
  UpstreamGate gate(2, 1h);
  std::vector<int> order;
  std::vector<UpstreamGate::Pass> held(6);
  for (int i = 0; i < 6; ++i) {
    // co_spawn keeps its own copy of the lambda, so i stays valid for a coroutine that is still
    // queued after the loop has moved on.
    asio::co_spawn(
        ioc,
        [&, i]() -> awaitable<void> {
          held[i] = co_await gate.Enter("osm");
          order.push_back(i);
        },
        asio::detached);
  }
  settle(ioc);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(gate.InFlight("osm"), 2u);
  EXPECT_EQ(gate.Queued("osm"), 4u);

  held[1].Release();
  settle(ioc);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Two places free before the loop runs: 3 and 4 take them, and 5 is left as the only one queued.
  held[0].Release();
  held[2].Release();
  settle(ioc);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.InFlight("osm"), 2u);
  EXPECT_EQ(gate.Queued("osm"), 1u);

  held[4].Release();
  settle(ioc);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(held[3].Held());
  EXPECT_TRUE(held[5].Held());
  // Four of these were released above, so a second Release must not count again: the number in
  // flight has to end at 0, not below.
  for (auto& p : held) p.Release();
  EXPECT_EQ(gate.InFlight("osm"), 0u);
  EXPECT_EQ(gate.Queued("osm"), 0u);
}

TEST(UpstreamGate, EachKeyHasACeilingOfItsOwn) {
  asio::io_context ioc;
  UpstreamGate gate(1, 1h);
  UpstreamGate::Pass osm, google, second;
  asio::co_spawn(ioc, [&]() -> awaitable<void> { osm = co_await gate.Enter("osm"); }, asio::detached);
  asio::co_spawn(ioc, [&]() -> awaitable<void> { second = co_await gate.Enter("osm"); }, asio::detached);
  asio::co_spawn(ioc, [&]() -> awaitable<void> { google = co_await gate.Enter("google"); }, asio::detached);
  settle(ioc);
  EXPECT_TRUE(osm.Held());
  EXPECT_TRUE(google.Held());
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(gate.Queued("osm"), 1u);
  osm.Release();
  settle(ioc);
  EXPECT_TRUE(second.Held());
}

// A background refresh takes a place only when no client waits for one: a
// freed place goes to every queued client first, whenever they came.
TEST(UpstreamGate, BackgroundFetchesWaitBehindEveryClient) {
  asio::io_context ioc;
  UpstreamGate gate(1, 1h);
  std::vector<std::string> order;
  std::vector<UpstreamGate::Pass> held;
  auto enter = [&](std::string name, bool background) {
    // name and background are copied, since enter returns while its fetch may still be queued.
    asio::co_spawn(
        ioc,
        [&, name, background]() -> awaitable<void> {
          UpstreamGate::Pass p = co_await gate.Enter("osm", background);
          order.push_back(name);
          held.push_back(std::move(p));
        },
        asio::detached);
    // Settling after each call fixes the order of arrival before the next one enters.
    settle(ioc);
  };
  enter("client 1", false);
  enter("refresh 1", true);
  enter("refresh 2", true);
  enter("client 2", false);
  enter("client 3", false);
  EXPECT_EQ(order, std::vector<std::string>{"client 1"});
  EXPECT_EQ(gate.Queued("osm"), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // held grows as the loop goes: releasing held[0] lets client 2 in, which appends held[1] for
    // the next round, and so on to refresh 1 at held[3].
    held[i].Release();
    settle(ioc);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"client 1", "client 2", "client 3", "refresh 1", "refresh 2"}));

  // A free place with no client waiting goes to a refresh at once; one that
  // comes while a client waits queues behind it.
  for (auto& p : held) p.Release();
  held.clear();
  order.clear();
  enter("refresh 3", true);
  enter("client 4", false);
  enter("refresh 4", true);
  EXPECT_EQ(order, std::vector<std::string>{"refresh 3"});
  held[0].Release();
  settle(ioc);
  held[1].Release();
  settle(ioc);
  EXPECT_EQ(order, (std::vector<std::string>{"refresh 3", "client 4", "refresh 4"}));
  for (auto& p : held) p.Release();
  EXPECT_EQ(gate.InFlight("osm"), 0u);
}

TEST(UpstreamGate, AQueuedFetchGivesUpAfterTheTimeoutAndLeavesNoTrace) {
  asio::io_context ioc;
  UpstreamGate gate(1, 20ms);
  UpstreamGate::Pass first, late;
  bool lateDone = false;
  asio::co_spawn(ioc, [&]() -> awaitable<void> { first = co_await gate.Enter("osm"); }, asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        late = co_await gate.Enter("osm");
        lateDone = true;
      },
      asio::detached);
  ioc.run();  // ends once the late one has given up: nothing else waits
  EXPECT_TRUE(lateDone);
  EXPECT_TRUE(first.Held());
  // A timed-out Enter returns a Pass that holds nothing, so the caller has to ask Held before it
  // fetches.
  EXPECT_FALSE(late.Held());
  EXPECT_EQ(gate.Queued("osm"), 0u);
  EXPECT_EQ(gate.InFlight("osm"), 1u);
  first.Release();
  EXPECT_EQ(gate.InFlight("osm"), 0u);
}

// Waiters on several event loops, places handed on from other threads, and
// timeouts racing hand-overs: each waiter resumes once, on its own thread,
// and no more than the ceiling hold a place at any moment.
TEST(UpstreamGate, NeverMoreInFlightThanTheCeilingAcrossThreads) {
  constexpr int kThreads = 4, kEach = 50;
  constexpr size_t kCeiling = 3;
  // 200 fetches compete for 3 places held at least 1 ms each, about 67 ms if all were served, so
  // with a 5 ms timeout many expiries fall close to hand-overs.
  UpstreamGate gate(kCeiling, 5ms);
  std::atomic<int> now{0}, peak{0}, granted{0}, gaveUp{0}, wrongThread{0};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& ioc = *contexts.back();
    for (int i = 0; i < kEach; ++i) {
      asio::co_spawn(
          ioc,
          [&]() -> awaitable<void> {
            auto before = std::this_thread::get_id();
            UpstreamGate::Pass pass = co_await gate.Enter("osm");
            if (std::this_thread::get_id() != before) ++wrongThread;
            if (!pass.Held()) {
              ++gaveUp;
              co_return;
            }
            int n = ++now;
            // Raises peak to n unless another thread has already put it higher; a failed exchange
            // reloads p, and the test n > p is made again.
            for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
            }
            asio::steady_timer hold(co_await asio::this_coro::executor, 1ms);
            co_await hold.async_wait(asio::use_awaitable);
            // Counted down before pass is destroyed at the end of the coroutine; the other order
            // would let the next holder count itself first and push peak above 3.
            --now;
            ++granted;
          },
          asio::detached);
    }
    threads.emplace_back([&ioc] { ioc.run(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted + gaveUp, kThreads * kEach);
  EXPECT_GE(granted.load(), static_cast<int>(kCeiling));
  EXPECT_LE(peak.load(), static_cast<int>(kCeiling));
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(gate.InFlight("osm"), 0u);
  EXPECT_EQ(gate.Queued("osm"), 0u);
}

}  // namespace
}  // namespace tileproxy::provider
