#include "static/http_date.hpp"

#include <gtest/gtest.h>

namespace tileproxy::http {
namespace {

constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr int64_t kNow2026 = 1780000000;  // a moment in 2026

TEST(HTTPDate, Formats) {
  struct Case {
    int64_t t;
    const char* text;
  } cases[] = {
      {k1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatHTTPDate(c.t), c.text);
    EXPECT_EQ(ParseHTTPDate(c.text, kNow2026), c.t);
  }
  EXPECT_EQ(FormatHTTPDate(253402300800), "");  // year 10000 has no four-digit form
  char buf[kHTTPDateLength];
  EXPECT_FALSE(FormatHTTPDate(253402300800, buf));
}

TEST(HTTPDate, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
      {"Sun Nov  6 08:49:37 1994", k1994},
      {"Sun Nov 16 08:49:37 1994", k1994 + 10 * 86400},
      // The day name is checked for form only, as in every lenient reader.
      {"Mon, 06 Nov 1994 08:49:37 GMT", k1994},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228799},  // a leap second counts as :59
      // Wrong forms.
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      // Impossible dates and times.
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHTTPDate(c.text, kNow2026), c.want);
  }
}

TEST(HTTPDate, TwoDigitYearsStayWithinFiftyYearsAhead) {
  // Seen from 2026: 76 is 2076 (50 years on), 77 is 1977.
  EXPECT_EQ(FormatHTTPDate(*ParseHTTPDate("Thursday, 01-Jan-76 00:00:00 GMT", kNow2026)),
            "Wed, 01 Jan 2076 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(*ParseHTTPDate("Saturday, 01-Jan-77 00:00:00 GMT", kNow2026)),
            "Sat, 01 Jan 1977 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(*ParseHTTPDate("Friday, 01-Jan-26 00:00:00 GMT", kNow2026)),
            "Thu, 01 Jan 2026 00:00:00 GMT");
  // Seen from 1994, 94 is the same year.
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT", k1994), k1994);
}

// Times at the ends of the 64-bit range: no date to write, no year to read, and
// no arithmetic overflow on the way (the undefined-behaviour sanitizer watches).
TEST(HTTPDate, ExtremeTimesHaveNoDate) {
  for (int64_t t : {INT64_MIN, INT64_MIN + 1, INT64_MAX}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(FormatHTTPDate(t), "");
    EXPECT_EQ(ParseHTTPDate("Friday, 01-Jan-26 00:00:00 GMT", t), std::nullopt);
  }
  EXPECT_EQ(FormatHTTPDate(-62167219200), "Sat, 01 Jan 0000 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(-62167219201), "");
}

}  // namespace
}  // namespace tileproxy::http
