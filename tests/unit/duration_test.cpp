// The Go-style duration reader: the forms it takes and what it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "text/duration.hpp"

namespace tileproxy::text {
namespace {

using namespace std::chrono_literals;

struct Good {
  std::string name, text;
  std::chrono::nanoseconds value;
};

class DurationGoodTest : public testing::TestWithParam<Good> {};

TEST_P(DurationGoodTest, Reads) {
  DurationResult r = ParseDuration(GetParam().text);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.value.count(), GetParam().value.count());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DurationGoodTest,
    testing::Values(Good{"Zero", "0", 0ns}, Good{"SignedZero", "-0", 0ns}, Good{"Seconds", "90s", 90s},
                    Good{"Hours", "720h", 720h}, Good{"Days", "30d", 30 * 24h}, Good{"Millis", "500ms", 500ms},
                    Good{"Micros", "3us", 3us}, Good{"MicroSign", "3\xC2\xB5s", 3us}, Good{"Nanos", "7ns", 7ns},
                    Good{"Sequence", "2h45m30s", 2h + 45min + 30s}, Good{"Fraction", "1.5h", 90min},
                    Good{"LeadingDot", ".5s", 500ms}, Good{"TrailingDot", "1.s", 1s},
                    Good{"MinutesNotMillis", "1m1ms", 1min + 1ms}, Good{"Plus", "+10s", 10s},
                    Good{"Negative", "-1.5m", -90s}, Good{"ZeroWithUnit", "0s", 0ns},
                    Good{"FineFraction", "1.000000001s", 1s + 1ns},
                    Good{"Largest", "9223372036854775807ns", std::chrono::nanoseconds::max()}),
    [](const testing::TestParamInfo<Good>& info) { return info.param.name; });

struct Bad {
  std::string name, text, error;
};

class DurationBadTest : public testing::TestWithParam<Bad> {};

TEST_P(DurationBadTest, Refuses) {
  DurationResult r = ParseDuration(GetParam().text);
  EXPECT_EQ(r.error, GetParam().error);
  EXPECT_EQ(r.value.count(), 0);
}

constexpr const char* kWant = "want a duration such as 90s, 720h or 30d";

INSTANTIATE_TEST_SUITE_P(
    Texts, DurationBadTest,
    testing::Values(Bad{"Empty", "", kWant}, Bad{"SignAlone", "-", kWant}, Bad{"NoUnit", "90", kWant},
                    Bad{"UnknownUnit", "3w", kWant}, Bad{"UnitAlone", "h", kWant}, Bad{"DotAlone", ".s", kWant},
                    Bad{"Space", "1h 30m", kWant}, Bad{"TrailingNumber", "1h30", kWant},
                    Bad{"UpperCase", "10S", kWant}, Bad{"DoubleSign", "--1s", kWant},
                    Bad{"PastLargest", "9223372036854775808ns", "duration out of range"},
                    Bad{"TooManyDays", "106752d", "duration out of range"},
                    Bad{"SumTooLarge", "106751d106751d", "duration out of range"}),
    [](const testing::TestParamInfo<Bad>& info) { return info.param.name; });

TEST(DurationTest, WholeSeconds) {
  EXPECT_EQ(ParseDurationSeconds("1.9s"), std::optional<std::chrono::seconds>(1s));
  EXPECT_EQ(ParseDurationSeconds("30d"), std::optional<std::chrono::seconds>(30 * 86400s));
  EXPECT_EQ(ParseDurationSeconds("soon"), std::nullopt);
}

}  // namespace
}  // namespace tileproxy::text
