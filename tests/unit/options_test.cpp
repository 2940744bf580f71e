// The option value types: byte-size reading and text form, the cache-limit and
// log-level values and their exact error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "case_names.hpp"
#include "options/byte_size.hpp"
#include "options/limit_opt.hpp"
#include "options/log_opt.hpp"

namespace tileproxy::options {
namespace {

// One text for LimitOpt::Set. An empty error means the text is accepted.
struct LimitCase {
  std::string text;
  Bytes value;  // what Value holds afterwards (the 7 it started with when rejected)
  std::string error;
};

class LimitSetTest : public testing::TestWithParam<LimitCase> {};

TEST_P(LimitSetTest, Sets) {
  const LimitCase& c = GetParam();
  LimitOpt opt;
  // No accepted row yields 7, so finding it afterwards proves that a rejected text left Value
  // untouched.
  opt.Value = 7;
  auto err = opt.Set(c.text);
  // An absent error reads as "", so one comparison covers accepted and rejected rows alike.
  EXPECT_EQ(err.value_or(""), c.error) << c.text;
  EXPECT_EQ(opt.Value, c.value) << c.text;
}

const char kSuffixNeeded[] = "the size must be specified as a suffix e.g 5MB";
// The sign is judged before the suffix: "-5XB" gets this message, not the one about XB.
const char kNegative[] = "size cannot be negative";

// Units are powers of 1024 and fractions of a byte are cut off: 1.0000001KB is 1024.0001024 bytes
// and gives 1024. A text that is a number as it stands counts plain bytes; otherwise its last two
// bytes are the suffix, so 500B is refused for "0B". 16777216TB is 2^64, one more than fits, and
// saturates, while 16777215.5TB is 2^64 - 2^39 and is still exact.
const LimitCase kLimitCases[] = {
    LimitCase{"5MB", 5242880, ""}, LimitCase{"1.5GB", 1610612736, ""}, LimitCase{"10KB", 10240, ""},
    LimitCase{"0.5KB", 512, ""}, LimitCase{"2TB", 2199023255552, ""}, LimitCase{"100", 100, ""},
    LimitCase{"1e3", 1000, ""}, LimitCase{"1.0000001KB", 1024, ""}, LimitCase{"-0", 0, ""},
    LimitCase{"+2KB", 2048, ""}, LimitCase{".5KB", 512, ""}, LimitCase{"1.5", 1, ""},
    LimitCase{"1e-400", 0, ""},  // too small to represent: zero, not an error
    // 2^63 and above, below 2^64, convert like smaller values.
    LimitCase{"8388608TB", 9223372036854775808ull, ""},
    LimitCase{"16777215.5TB", 18446743523953737728ull, ""},
    // Sizes that do not fit saturate.
    LimitCase{"16777216TB", UINT64_MAX, ""}, LimitCase{"1e300TB", UINT64_MAX, ""},
    LimitCase{"10kB", 7, "bad size suffix: kB"}, LimitCase{"500B", 7, "bad size suffix: 0B"},
    LimitCase{"5mb", 7, "bad size suffix: mb"},
    LimitCase{"1e400", 7, "bad size suffix: 00"},  // read as 1e4 with the suffix 00
    LimitCase{"MB", 7, kSuffixNeeded}, LimitCase{"K", 7, kSuffixNeeded}, LimitCase{"", 7, kSuffixNeeded},
    LimitCase{"-", 7, kSuffixNeeded},
    LimitCase{"abcMB", 7, "cannot read \"abc\" as a number: invalid syntax"},
    LimitCase{"1e999MB", 7, "cannot read \"1e999\" as a number: value out of range"},
    LimitCase{" 5MB", 7, "cannot read \" 5\" as a number: invalid syntax"},
    LimitCase{"0x10MB", 7, "cannot read \"0x10\" as a number: invalid syntax"},
    LimitCase{"infMB", 7, "cannot read \"inf\" as a number: invalid syntax"},
    // The split counts bytes: the last two bytes of "é" are its two UTF-8 bytes.
    LimitCase{"1\xc3\xa9", 7, "bad size suffix: \xc3\xa9"},
    LimitCase{"\xc3\xa9MB", 7, "cannot read \"\xc3\xa9\" as a number: invalid syntax"},
    LimitCase{"-1MB", 7, kNegative}, LimitCase{"-5", 7, kNegative}, LimitCase{"-5XB", 7, kNegative},
    LimitCase{"-1e400", 7, kNegative}
};

INSTANTIATE_TEST_SUITE_P(Texts, LimitSetTest, testing::ValuesIn(kLimitCases),
                         testing_support::NameCases(kLimitCases, [](const LimitCase& c) { return c.text; }));

// ParseByteSize returns a number and an optional error side by side, and the number has a defined
// value even when there is an error.
TEST(ParseByteSizeTest, ResultBesideErrors) {
  // A bad suffix leaves the unscaled number; a negative result keeps its sign.
  auto [bad, badErr] = ParseByteSize("12XB");
  EXPECT_EQ(bad.value, 12);
  EXPECT_EQ(badErr.value_or(""), "bad size suffix: XB");
  auto [neg, negErr] = ParseByteSize("-1MB");
  // Scaled by 1024 * 1024 although the result is refused.
  EXPECT_EQ(neg.value, -1048576);
  EXPECT_EQ(negErr.value_or(""), kNegative);
  auto [none, noneErr] = ParseByteSize("abcMB");
  EXPECT_EQ(none.value, 0);
  EXPECT_TRUE(noneErr.has_value());
  auto [negZero, negZeroErr] = ParseByteSize("-0");
  // Negative zero compares equal to 0, so only the sign bit shows that the sign was kept. It is
  // not below zero and therefore no error.
  EXPECT_TRUE(std::signbit(negZero.value));
  EXPECT_FALSE(negZeroErr.has_value());
}

// The size is a double, which lets the rows hold fractions and negative values.
struct TextCase {
  double bytes;
  std::string text;
};

class ByteSizeStringTest : public testing::TestWithParam<TextCase> {};

TEST_P(ByteSizeStringTest, Shows) { EXPECT_EQ(ByteSize{GetParam().bytes}.String(), GetParam().text); }

std::string describeText(const TextCase& c) {
  // The longest %.17g text of a double has 24 characters, such as -2.2250738585072014e-308, so it
  // fits with its terminator.
  char bytes[32];
  // Seventeen significant digits tell any two different doubles apart, so close values stay
  // distinct in the description.
  std::snprintf(bytes, sizeof bytes, "%.17g", c.bytes);
  return std::string(bytes) + " is " + c.text;
}

// The unit is chosen before rounding: 1048575 is still below a megabyte and shows as 1024.00kB,
// not 1.00MB. Nothing follows TB, so 2^50 shows as 1024.00TB. The text form writes kB, which Set
// refuses, so a shown size cannot always be read back.
const TextCase kTextCases[] = {
    TextCase{0, "0.00B"}, TextCase{1023, "1023.00B"}, TextCase{1024, "1.00kB"},
    TextCase{1152, "1.12kB"},  // 1.125 is an exact tie: even digit
    TextCase{1160, "1.13kB"},  // 1.1328125: above the tie
    TextCase{1048575, "1024.00kB"}, TextCase{1048576, "1.00MB"},
    TextCase{1610612736, "1.50GB"}, TextCase{1099511627776, "1.00TB"},
    TextCase{1125899906842624, "1024.00TB"}, TextCase{0.125, "0.12B"},
    TextCase{-5, "-5.00B"}
};

INSTANTIATE_TEST_SUITE_P(Forms, ByteSizeStringTest, testing::ValuesIn(kTextCases),
                         testing_support::NameCases(kTextCases, describeText));

TEST(LimitOptTest, StartsAtOneMegabyteAndShowsItsText) {
  LimitOpt opt = NewLimitOpt();
  EXPECT_EQ(opt.Value, 1048576u);
  EXPECT_EQ(opt.String(), "1.00MB");
  // ZeroString does not depend on the current Value, which is 1048576 here.
  EXPECT_EQ(opt.ZeroString(), "0.00B");
  // String is worked out from Value at each call, so a direct assignment shows at once.
  opt.Value = 1152;
  EXPECT_EQ(opt.String(), "1.12kB");
}

struct LevelCase {
  std::string text;
  logging::Priority priority;  // afterwards; LOG_ERR (the start) when rejected
  // Needed beside the priority: the accepted "err" ends at LOG_ERR, just where a rejected text
  // leaves it.
  bool ok;
};

class LogOptSetTest : public testing::TestWithParam<LevelCase> {};

TEST_P(LogOptSetTest, Sets) {
  LogOpt opt;
  opt.Priority = logging::LOG_ERR;
  auto err = opt.Set(GetParam().text);
  EXPECT_EQ(opt.Priority, GetParam().priority);
  if (GetParam().ok)
    EXPECT_FALSE(err.has_value());
  else
    EXPECT_EQ(err.value_or(""), "choose one of crit, err, notice, debug");
}

// Words match exactly: another letter case, a leading blank or the longer "error" is refused.
const LevelCase kLevelCases[] = {
    LevelCase{"debug", logging::LOG_DEBUG, true}, LevelCase{"notice", logging::LOG_NOTICE, true},
    LevelCase{"err", logging::LOG_ERR, true}, LevelCase{"crit", logging::LOG_CRIT, true},
    LevelCase{"DEBUG", logging::LOG_ERR, false}, LevelCase{"Notice", logging::LOG_ERR, false},
    LevelCase{"error", logging::LOG_ERR, false}, LevelCase{"", logging::LOG_ERR, false},
    LevelCase{" crit", logging::LOG_ERR, false}
};

INSTANTIATE_TEST_SUITE_P(Words, LogOptSetTest, testing::ValuesIn(kLevelCases),
                         testing_support::NameCases(kLevelCases, [](const LevelCase& c) { return c.text; }));

TEST(LogOptTest, NamesEveryPriority) {
  LogOpt opt = NewLogOpt();
  EXPECT_EQ(opt.Priority, logging::LOG_NOTICE);
  EXPECT_EQ(opt.String(), "notice");
  EXPECT_EQ(opt.ZeroString(), "debug");
  // Numbers without a word of their own, here -1 and 4, fall back to "debug", so String has an
  // answer for whatever is assigned to Priority.
  const std::pair<logging::Priority, const char*> names[] = {
      {logging::LOG_DEBUG, "debug"}, {logging::LOG_NOTICE, "notice"}, {logging::LOG_ERR, "err"},
      {logging::LOG_CRIT, "crit"},   {-1, "debug"},                  {4, "debug"}};
  for (auto [p, word] : names) {
    opt.Priority = p;
    EXPECT_EQ(opt.String(), word) << p;
  }
}

}  // namespace
}  // namespace tileproxy::options
