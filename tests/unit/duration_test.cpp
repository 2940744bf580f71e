// Duration texts as operators write them: Go's forms plus days.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_names.hpp"
#include "text/duration.hpp"

namespace tileproxy::text {
namespace {

struct DurationCase {
  std::string text;
  std::optional<int64_t> seconds;  // nullopt: refused
};

const DurationCase kCases[] = {
    {"0", 0},
    {"720h", 720 * 3600},
    {"30d", 30 * 86400},
    {"1h30m", 5400},
    {"1.5h", 5400},
    {".5m", 30},
    {"90s", 90},
    {"2d12h", 2 * 86400 + 12 * 3600},
    {"1500ms", 1},     // fractions of a second are dropped
    {"999999us", 0},
    {"1m0.5s", 60},
    {"1\xc2\xb5s", 0},  // the micro sign
    {"", std::nullopt},
    {"30", std::nullopt},     // a number without a unit
    {"0d", 0},
    {"1w", std::nullopt},     // no weeks
    {"-1h", std::nullopt},    // an age is never negative
    {"+1h", std::nullopt},
    {"1.h", 3600},
    {".h", std::nullopt},
    {"1h ", std::nullopt},
    {" 1h", std::nullopt},
    {"1H", std::nullopt},
    {"h", std::nullopt},
    {"1hh", std::nullopt},
    {"213503d", 213503LL * 86400},
    {"213504d", std::nullopt},  // past 2^64 nanoseconds
    {"99999999999999999999s", std::nullopt},
};

class DurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, Parses) {
  const DurationCase& c = GetParam();
  auto got = ParseDuration(c.text);
  if (!c.seconds) {
    EXPECT_FALSE(got.has_value()) << got->count();
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->count(), *c.seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, DurationTest, testing::ValuesIn(kCases),
                         testing_support::NameCases(kCases, [](const DurationCase& c) { return c.text; }));

}  // namespace
}  // namespace tileproxy::text
