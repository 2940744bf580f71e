/*
 * Checks the two decisions behind a byte-range answer: ParseRange turns a header and the size of
 * the representation into an outcome with a list of ranges, and ServeWhole tells from such a list
 * whether to send everything instead. A header names its last byte inclusively while a ByteRange
 * holds start and length, so "bytes=0-9" becomes {0, 10}. Both functions are called directly,
 * without a server or a file.
 */
#include "static/range.hpp"

#include <gtest/gtest.h>

namespace tileproxy::http {
namespace {

using O = RangeOutcome;

// In the table below, ranges is empty for each outcome other than Ranges.
struct Case {
  const char* header;
  uint64_t size;
  RangeOutcome outcome;
  std::vector<ByteRange> ranges;
};

// Ends are clipped to the size: of 100 bytes, "bytes=50-500" gives 50 from 50 on, and "bytes=-500"
// gives all 100. Numbers too long for 64 bits count as very large, not as malformed, so as an end
// they are clipped and as a start they lie past the end. Empty list items are skipped if a real
// one remains, but one bad item, as in "bytes=0-1,x", spoils the whole set.
TEST(Range, ParsesAgainstSize) {
  const Case cases[] = {
      {"", 100, O::Whole, {}},
      {"bytes=0-9", 100, O::Ranges, {{0, 10}}},
      {"bytes=0-0", 100, O::Ranges, {{0, 1}}},
      {"bytes=90-", 100, O::Ranges, {{90, 10}}},
      {"bytes=99-", 100, O::Ranges, {{99, 1}}},
      {"bytes=-10", 100, O::Ranges, {{90, 10}}},
      {"bytes=-500", 100, O::Ranges, {{0, 100}}},
      {"bytes=50-500", 100, O::Ranges, {{50, 50}}},
      {"bytes=0-99999999999999999999999", 100, O::Ranges, {{0, 100}}},
      {"bytes=0-1,5-6", 100, O::Ranges, {{0, 2}, {5, 2}}},
      {"bytes=5-6,0-1", 100, O::Ranges, {{5, 2}, {0, 2}}},
      {"bytes= 0-1 ,\t5-6 ", 100, O::Ranges, {{0, 2}, {5, 2}}},
      {"bytes=,0-1,,", 100, O::Ranges, {{0, 2}}},
      {"Bytes=0-1", 100, O::Ranges, {{0, 2}}},
      // Ranges past the end drop out; only when all do is the set unsatisfiable.
      {"bytes=0-1,200-300", 100, O::Ranges, {{0, 2}}},
      {"bytes=100-", 100, O::NoOverlap, {}},
      {"bytes=100-200", 100, O::NoOverlap, {}},
      {"bytes=200-300,400-", 100, O::NoOverlap, {}},
      {"bytes=99999999999999999999999-", 100, O::NoOverlap, {}},
      {"bytes=-0", 100, O::NoOverlap, {}},
      {"bytes=0-", 0, O::NoOverlap, {}},
      // An empty representation has nothing to cut; a suffix request gets it whole.
      {"bytes=-5", 0, O::Whole, {}},
      // Other units are ignored, not refused.
      {"items=0-5", 100, O::Whole, {}},
      {"none", 100, O::Malformed, {}},
      {"bytes", 100, O::Malformed, {}},
      {"bytes=", 100, O::Malformed, {}},
      {"bytes=,", 100, O::Malformed, {}},
      {"bytes=5", 100, O::Malformed, {}},
      {"bytes=9-5", 100, O::Malformed, {}},
      {"bytes=-", 100, O::Malformed, {}},
      {"bytes=--5", 100, O::Malformed, {}},
      {"bytes=-5-", 100, O::Malformed, {}},
      {"bytes=a-5", 100, O::Malformed, {}},
      {"bytes=0-5x", 100, O::Malformed, {}},
      {"bytes=+1-5", 100, O::Malformed, {}},
      {"bytes=0 - 5", 100, O::Malformed, {}},
      {"bytes=0-1,x", 100, O::Malformed, {}},
      {"bytes =0-1", 100, O::Malformed, {}},
      {"=0-1", 100, O::Malformed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " / " + std::to_string(c.size));
    RangeSet got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.outcome, c.outcome);
    // The comparison covers order too: "bytes=5-6,0-1" must come back as asked, not sorted.
    EXPECT_EQ(got.ranges, c.ranges);
  }
}

// What counts is the sum of the lengths, not the bytes covered. Of 100 bytes, {0, 50} and {25, 50}
// add up to 100 and stay ranges, while {0, 51} and {25, 50} make 101 and turn into the whole.
TEST(Range, ServeWholeOnlyWhenLargerThanTheRepresentation) {
  struct WholeCase {
    std::vector<ByteRange> ranges;
    uint64_t size;
    bool whole;
  } cases[] = {
      {{{0, 10}}, 100, false},
      {{{0, 100}}, 100, false},
      {{{0, 10}, {10, 10}}, 100, false},
      {{{50, 10}, {0, 10}, {20, 5}}, 100, false},
      // Overlapping is served as asked while the total stays within the size.
      {{{0, 10}, {9, 10}}, 100, false},
      {{{20, 10}, {0, 5}, {25, 1}}, 100, false},
      {{{0, 1}, {0, 1}}, 100, false},
      {{{0, 60}, {60, 40}}, 100, false},
      {{{0, 50}, {25, 50}}, 100, false},  // exactly the size
      {{{0, 100}, {0, 1}}, 100, true},
      {{{90, 10}, {0, 91}}, 100, true},   // adds up to more than the size
      {{{0, 51}, {25, 50}}, 100, true},
      {{{0, 1}, {0, 1}, {0, 1}}, 2, true},
  };
  for (const auto& c : cases) {
    std::string text;
    // A failure would otherwise show just two booleans; this names the case, such as "90+10 0+91
    // of 100".
    for (const auto& r : c.ranges) text += std::to_string(r.start) + "+" + std::to_string(r.length) + " ";
    EXPECT_EQ(ServeWhole(c.ranges, c.size), c.whole) << text << "of " << c.size;
  }
}

}  // namespace
}  // namespace tileproxy::http
