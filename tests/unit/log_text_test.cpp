// The console text pieces of the request log: byte-for-byte tables for the
// edges of the word-at-a-time paths, and a differential check against the
// plain byte-by-byte code they replaced (kept below as the reference).
#include "stages/log_text.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "flags/quote.hpp"

namespace tileproxy::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// ---- The reference: the former byte-by-byte code, unchanged ----------------
namespace reference {

size_t putFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t putInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

size_t sequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

std::string DurationText(nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = ~u + 1;
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

size_t CharCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    size_t len = sequenceLength(s);
    s.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = CharCount(s);
  return std::string(n < width ? width - n : 0, ' ') + std::string(s);
}

std::string PadRight(std::string_view s, size_t width) {
  size_t n = CharCount(s);
  return std::string(s) + std::string(n < width ? width - n : 0, ' ');
}

std::string QuotedInner(std::string_view text) {
  std::string out;
  flags::AppendEscaped(out, text, flags::DelEscape::Unicode);
  return out;
}

}  // namespace reference

// ---- Inputs -----------------------------------------------------------------

// Pieces a logged path or field is made of, the awkward ones well represented.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "a", "Z", "/", "0", " ", "~", "}", "!", "#",                     // plain printable ASCII
      "\"", "\\", std::string(1, '\0'), "\x01", "\x1f", "\t", "\n",    // escaped ASCII
      "\x7f", "\x80", "\xbf", "\xc0", "\xc1", "\xff", "\xfe", "\xf5",  // DEL, stray bytes
      "\xc3\xa9", "\xc2\xb5", "\xc2\x85", "\xc2\xa0", "\xc2\xad",      // two-byte sequences
      "\xe6\x97\xa5", "\xe2\x80\x8b", "\xe2\x80\xa8", "\xef\xbb\xbf",  // three-byte sequences
      "\xf0\x9f\x98\x80", "\xf3\xa0\x80\x81", "\xf4\x8f\xbf\xbf",      // four-byte sequences
      "\xc3", "\xe2\x80", "\xf0\x9f\x98",                              // cut sequences
      "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",  // overlong, surrogate, too big
      "\xcd\xb8", "\xee\x80\x80",                                      // unassigned, private use
  };
  return p;
}

std::string randomText(std::mt19937_64& rng, size_t maxPieces) {
  const auto& p = pieces();
  std::string out;
  size_t n = rng() % (maxPieces + 1);
  bool mostlyPlain = rng() % 2 == 0;  // long plain runs with a rare odd piece
  for (size_t i = 0; i < n; ++i) {
    size_t k = mostlyPlain && rng() % 8 != 0 ? rng() % 9 : rng() % p.size();
    out += p[k];
  }
  return out;
}

// ---- Tables for the edges -----------------------------------------------------

TEST(LogTextQuoting, EveryOddByteAtEveryPlaceOfTwoWords) {
  // A word is asked eight bytes at a time, the last one overlapping: an odd
  // byte must be found wherever it stands, in texts shorter and longer than a word.
  const std::string odd[] = {"\"", "\\", std::string(1, '\0'), "\x1f", " ", "\x7f", "\x80", "\xff",
                             "\xc3\xa9", "\xe2\x80\xa8", "\xc3"};
  for (size_t len = 1; len <= 24; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (const std::string& o : odd) {
        std::string text(len, 'm');
        text.replace(at, 1, o);
        std::string out;
        AppendQuotedInner(out, text);
        EXPECT_EQ(out, reference::QuotedInner(text)) << "length " << len << ", at " << at;
      }
    }
  }
}

TEST(LogTextQuoting, EdgeCases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/wmts/osm", "/wmts/osm"},
      {"12345678", "12345678"},                       // exactly one word
      {"1234567\"", "1234567\\\""},                   // last byte of the word
      {"\\2345678", "\\\\2345678"},                   // first byte of the word
      {"12345678\x7f", "12345678\\u007f"},            // first byte after a word
      {"~ !", "~ !"},                                 // the ends of the plain range
      {"\x1f\x20\x7e\x7f", "\\x1f ~\\u007f"},
      {"abc\xc3\xa9" "defgh\xc3", "abc\xc3\xa9" "defgh\\xc3"},  // a sequence kept, a cut one escaped
      {"\xe2\x80\xa8" "abcdefghij\"", "\\u2028abcdefghij\\\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "[";
    AppendQuotedInner(out, in);
    EXPECT_EQ(out, "[" + std::string(want)) << in;
  }
}

TEST(LogTextCount, CharactersAtTheEdgesOfAWord) {
  struct Case {
    std::string_view text;
    size_t chars;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {"GET", 3},
      {"1234567", 7},
      {"12345678", 8},
      {"123456789", 9},
      {"1234567\xc2\xb5", 8},            // a sequence across the end of the first word
      {"1.5\xc2\xb5s", 5},
      {"\xc2\xb5", 1},
      {"\xff", 1},
      {"1234567890123456\xff", 17},      // a stray byte after two words
      {"\xe6\x97\xa5\xe6\x9c\xac", 2},
      {"\xe6\x97", 2},                   // a cut sequence: each byte on its own
      {"\xf0\x9f\x98\x80x", 2},
      {"\xed\xa0\x80", 3},               // a surrogate is no character
  };
  for (const auto& c : cases) EXPECT_EQ(CharCount(c.text), c.chars) << c.text;
}

TEST(LogTextPadding, NonAsciiAndWideFields) {
  struct Case {
    bool left;
    std::string_view text;
    size_t width;
    std::string_view want;
  };
  const Case cases[] = {
      {true, "999.999\xc2\xb5s", 13, "    999.999\xc2\xb5s"},
      {false, "\xc2\xb5", 3, "\xc2\xb5  "},
      {true, "\xe6\x97\xa5", 0, "\xe6\x97\xa5"},
      {true, "abc", 3, "abc"},
      {true, "abc", 60, "                                                         abc"},
      {false, "abc", 60, "abc                                                         "},
  };
  for (const auto& c : cases) {
    std::string out = "|";
    if (c.left) AppendPadLeft(out, c.text, c.width);
    else AppendPadRight(out, c.text, c.width);
    EXPECT_EQ(out, "|" + std::string(c.want)) << c.text << " in " << c.width;
  }
}

TEST(LogTextDuration, UnitBoundaries) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {999ns, "999ns"},
      {1000ns, "1\xc2\xb5s"},
      {1001ns, "1.001\xc2\xb5s"},
      {1010ns, "1.01\xc2\xb5s"},
      {10100ns, "10.1\xc2\xb5s"},
      {999999ns, "999.999\xc2\xb5s"},
      {1000000ns, "1ms"},
      {1000001ns, "1.000001ms"},
      {100000000ns, "100ms"},
      {999999999ns, "999.999999ms"},
      {1000000000ns, "1s"},
      {59999999999ns, "59.999999999s"},
      {3599s, "59m59s"},
      {3600s + 1ns, "1h0m0.000000001s"},
      {100h, "100h0m0s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {-999ns, "-999ns"},
      {-1000ns, "-1\xc2\xb5s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(DurationText(d), text) << d.count() << "ns";
}

// ---- Differential checks against the reference ----------------------------

TEST(LogTextDifferential, QuotingCountingAndPaddingAgreeWithTheReference) {
  std::mt19937_64 rng(20261219);
  for (int i = 0; i < 300000; ++i) {
    std::string text = randomText(rng, i % 3 == 0 ? 40 : 12);
    std::string out = "x";
    AppendQuotedInner(out, text);
    ASSERT_EQ(out, "x" + reference::QuotedInner(text)) << testing::PrintToString(text);
    ASSERT_EQ(CharCount(text), reference::CharCount(text)) << testing::PrintToString(text);
    size_t width = rng() % 24;
    std::string padded = "y";
    AppendPadLeft(padded, text, width);
    ASSERT_EQ(padded, "y" + reference::PadLeft(text, width)) << testing::PrintToString(text) << width;
    padded = "z";
    AppendPadRight(padded, text, width);
    ASSERT_EQ(padded, "z" + reference::PadRight(text, width)) << testing::PrintToString(text) << width;
  }
}

TEST(LogTextDifferential, DurationsAgreeWithTheReference) {
  std::mt19937_64 rng(1219);
  std::vector<int64_t> values = {0, 1, -1, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  // Powers of ten and their neighbours, also times a minute and an hour
  // (wrapping past the range on purpose: any value is an input).
  for (uint64_t p = 1; p <= 1'000'000'000'000'000'000ULL; p *= 10)
    for (uint64_t d : {p - 1, p, p + 1, 60 * p, 60 * p - 1, 3600 * p}) values.push_back(static_cast<int64_t>(d));
  for (int i = 0; i < 300000; ++i) {
    uint64_t bits = rng() >> (rng() % 64);  // every magnitude about as often
    if (rng() % 4 == 0) bits -= bits % 1000;  // trailing zeros to drop
    values.push_back(static_cast<int64_t>(rng() % 2 ? bits : ~bits + 1));
  }
  for (int64_t v : values) {
    std::string out = "~";
    AppendDuration(out, nanoseconds(v));
    ASSERT_EQ(out, "~" + reference::DurationText(nanoseconds(v))) << v;
  }
}

// The cached stamp must be that of the very second asked, across a change to
// summer time, a midnight and a new year, and within one second in both forms.
TEST(LogTextTime, MatchesTheCLibraryAcrossDaylightSavingAndMidnight) {
  const char* oldTz = std::getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto check = [](std::time_t t, nanoseconds within) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char dashed[32], plain[32];
    std::strftime(dashed, sizeof dashed, "%Y/%m/%d - %H:%M:%S", &tm);
    std::strftime(plain, sizeof plain, "%Y/%m/%d %H:%M:%S", &tm);
    auto at = std::chrono::system_clock::from_time_t(t) + within;
    std::string a, b;
    AppendLocalTime(a, at, true);
    AppendLocalTime(b, at, false);
    EXPECT_EQ(a, dashed) << t;
    EXPECT_EQ(b, plain) << t;
  };
  const std::time_t starts[] = {
      1774746000 - 3,  // 2026-03-29 01:00 UTC: clocks go from 02:00 to 03:00
      1792890000 - 3,  // 2026-10-25 01:00 UTC: clocks go from 03:00 back to 02:00
      1798758000 - 3,  // 2027-01-01 00:00 local: midnight and a new year
  };
  for (std::time_t start : starts)
    for (std::time_t t = start; t < start + 6; ++t)
      for (nanoseconds within : {0ns, 1ns, 500000000ns, 999999999ns}) check(t, within);
  if (oldTz) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tileproxy::http
