/*
 * Checks QuotaCPUs against a table of quota texts, and UsableCPUs while the thread is pinned to
 * one CPU and again with its saved mask restored.
 */
#include "sys/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>

using tileproxy::sys::QuotaCPUs;
using tileproxy::sys::UsableCPUs;

TEST(QuotaCPUs, ReadsTheQuotaRoundedUp) {
  struct Case {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},  // no quota
      {"-1 100000", std::nullopt},     // cgroup v1's "none"
      {"100000 100000\n", 1u},
      {"150000 100000\n", 2u},         // one and a half CPUs: two threads
      {"400000 100000", 4u},
      {"50000 100000", 1u},            // never fewer than one
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotaCPUs(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(UsableCPUs, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the first CPU the saved mask allows, since CPU 0 may be outside it and sched_setaffinity
  // refuses a mask without a permitted CPU.
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &saved)) {
      CPU_SET(i, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCPUs(), 1u);
  // The mask outlives the test, so without this later tests on the thread would stay pinned.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_LE(UsableCPUs(), static_cast<unsigned>(CPU_COUNT(&saved)));
  EXPECT_GE(UsableCPUs(), 1u);
}
