// The health state behind /healthz and the per-reason line limit, on a clock
// of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "health/health.hpp"
#include "health/line_limit.hpp"

namespace tileproxy::health {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point() + 1000h;
const console::Progress flowing{t0, false};

TEST(Health, StoreFailingUntilASuccessOrAQuietMinute) {
  struct Step {
    const char* what;
    int failAt;     // seconds after t0 a failure happens, -1: none
    bool succeed;   // a success after it
    int askAt;      // seconds after t0
    const char* problem;
  } steps[] = {
      {"healthy at first", -1, false, 0, ""},
      {"a failure", 0, false, 0, "store writes failing: no_space"},
      {"still within the minute", -1, false, 59, "store writes failing: no_space"},
      {"a minute without failures", -1, false, 60, ""},
      {"the latest reason is shown", 70, false, 70, "store writes failing: no_permission"},
      {"a success clears it", -1, true, 71, ""},
      {"a second success changes nothing", -1, true, 72, ""},
      {"failing again", 80, false, 80, "store writes failing: other"},
  };
  const char* reasons[] = {"", "no_space", "", "", "no_permission", "", "", "other"};
  Health h;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.what);
    if (s.failAt >= 0) h.StoreWriteFailed(reasons[i], t0 + std::chrono::seconds(s.failAt));
    if (s.succeed) h.StoreWriteSucceeded();
    EXPECT_EQ(h.Problem(t0 + std::chrono::seconds(s.askAt), flowing), s.problem);
  }
}

TEST(Health, ConsoleStalledOnlyWithLinesWaitingForTenSeconds) {
  struct Case {
    const char* what;
    std::chrono::milliseconds sinceWrite;
    bool waiting;
    bool stalled;
  } cases[] = {
      {"nothing waiting, long quiet", 3600s, false, false},
      {"lines waiting, written a moment ago", 9999ms, true, false},
      {"lines waiting for ten seconds", 10s, true, true},
      {"lines waiting for an hour", 3600s, true, true},
  };
  Health h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console::Progress p{t0, c.waiting};
    EXPECT_EQ(h.Problem(t0 + c.sinceWrite, p), c.stalled ? "console stalled: lines waiting, none written for 10 s" : "");
  }
  h.StoreWriteFailed("no_space", t0 + 10s);
  EXPECT_EQ(h.Problem(t0 + 10s, console::Progress{t0, true}),
            "store writes failing: no_space; console stalled: lines waiting, none written for 10 s");
}

TEST(LineLimit, OneLinePerReasonAndIntervalWithTheCountSinceTheLast) {
  struct Step {
    size_t reason;
    int at;  // seconds after t0
    uint64_t line;  // 0: no line due
  } steps[] = {
      {0, 0, 1},     // the first failure is told at once
      {0, 1, 0},     // then counted only
      {0, 59, 0},
      {1, 30, 1},    // another reason has its own minute
      {0, 60, 3},    // the next line tells the two counted and itself
      {0, 61, 0},
      {0, 500, 2},   // a quiet spell: told at once again
      {1, 500, 1},
  };
  LineLimit limit(60s);
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "reason " << s.reason << " at " << s.at);
    EXPECT_EQ(limit.Note(s.reason, t0 + std::chrono::seconds(s.at)), s.line);
  }
}

}  // namespace
}  // namespace tileproxy::health
