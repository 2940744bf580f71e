// The option parser: argument vectors and what they lead to, the unsigned
// integer and floating-point syntax, the %q quoting of rejected values, and the
// usage listing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "flags/flag_set.hpp"
#include "flags/parse_float.hpp"
#include "flags/parse_uint.hpp"
#include "flags/quote.hpp"
#include "options/limit_opt.hpp"
#include "options/log_opt.hpp"

namespace tileproxy::flags {
namespace {

using Kind = FlagSet::Outcome::Kind;

// The program's own three options, defined as the entry defines them.
struct ProgramFlags {
  FlagSet set{"./build/tileproxy"};
  options::LogOpt logging = options::NewLogOpt();
  options::LimitOpt limit = options::NewLimitOpt();
  uint64_t* port;

  // The members already hold their defaults when this body runs, and Var takes the listed default
  // at that moment. Parsing then writes straight into logging and limit, and the port is read
  // through the pointer Uint64 returned, so the struct must stay in place while its set is in use.
  ProgramFlags() {
    port = set.Uint64("port", 21133, "the port on which the server listens");
    set.Var(logging, "log-level", "level at which logging occurs. One of crit, err, notice, debug");
    set.Var(limit, "cache-limit",
            "the memory size in bytes beyond which resources are not cached. Other memory units can be "
            "specified by suffixing the number with kB, MB, GB or TB");
  }
};

// The fields from port onwards default to what ProgramFlags starts with, so a row names only what
// its arguments change. If a default changes there, it has to change here too, or every row that
// leaves it out fails. The limit of 1048576 is 1024 * 1024 bytes.
struct ArgsCase {
  std::vector<std::string> args;
  Kind kind;
  std::string message;
  uint64_t port = 21133;
  std::vector<std::string> rest = {};
  logging::Priority priority = logging::LOG_NOTICE;
  options::Bytes limit = 1048576;
};

class ParseArgsTest : public testing::TestWithParam<ArgsCase> {};

// Values are compared on errors as well: options are stored as they are read, and a later
// rejection does not roll them back. With "-port=1", "-port=x" the outcome is an error, yet the
// port is 1. A rejected value itself is not stored.
TEST_P(ParseArgsTest, Outcome) {
  const ArgsCase& c = GetParam();
  ProgramFlags f;
  FlagSet::Outcome out = f.set.ParseArgs(c.args);
  EXPECT_EQ(out.kind, c.kind);
  EXPECT_EQ(out.message, c.message);
  EXPECT_EQ(*f.port, c.port);
  EXPECT_EQ(f.logging.Priority, c.priority);
  EXPECT_EQ(f.limit.Value, c.limit);
  // The remaining arguments have a defined expectation only after a successful parse; error and
  // help rows leave rest at its empty default.
  if (c.kind == Kind::Ok) {
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

// The arguments as a command line would show them.
std::string describeArgs(const ArgsCase& c) {
  // Without this the row with no arguments would have an empty description.
  if (c.args.empty()) return "no arguments";
  std::string text;
  // The space depends on the text so far and not on the position, so a leading empty argument
  // leaves no trace: {"", "-x"} is described as "-x".
  for (const auto& a : c.args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The unsigned option checks only the 64-bit range, so 70000 is accepted as a port although it
// exceeds 65535. Hex works too: 0x5295 is 5 * 4096 + 2 * 256 + 149 = 21141. 18446744073709551615
// is the largest value taken; one more is out of range and leaves the port at 21133. 5MB is 5 *
// 1048576 = 5242880, and it survives the rejected 10kB after it. The first argument that is no
// option ends the reading, so "-port=9090" after "extra" is left in the rest.
const ArgsCase kArgsCases[] = {
    ArgsCase{{}, Kind::Ok, ""},
    ArgsCase{{"-port=8080", "extra", "-port=9090"}, Kind::Ok, "", 8080, {"extra", "-port=9090"}},
    ArgsCase{{"-port", "8080"}, Kind::Ok, "", 8080},
    ArgsCase{{"--port", "8080"}, Kind::Ok, "", 8080},
    ArgsCase{{"--port=8080"}, Kind::Ok, "", 8080},
    ArgsCase{{"-port", "0x5295"}, Kind::Ok, "", 21141},
    ArgsCase{{"-port", "70000"}, Kind::Ok, "", 70000},
    ArgsCase{{"-port=0"}, Kind::Ok, "", 0},
    ArgsCase{{"-port=18446744073709551615"}, Kind::Ok, "", UINT64_MAX},
    ArgsCase{{"-port=1", "-port=2"}, Kind::Ok, "", 2},
    // Reading stops at a lone "-" (kept) and at "--" (consumed).
    ArgsCase{{"-", "-port=1"}, Kind::Ok, "", 21133, {"-", "-port=1"}},
    ArgsCase{{"--", "-port=1"}, Kind::Ok, "", 21133, {"-port=1"}},
    ArgsCase{{"-port=1", "--", "-x"}, Kind::Ok, "", 1, {"-x"}},
    ArgsCase{{"", "-x"}, Kind::Ok, "", 21133, {"", "-x"}},
    ArgsCase{{"-log-level", "err", "-cache-limit", "5MB"},
             Kind::Ok, "", 21133, {}, logging::LOG_ERR, 5242880},
    // The next argument is the value whatever it starts with.
    ArgsCase{{"-port", "-1"}, Kind::Error, "invalid value \"-1\" for flag -port: parse error"},
    ArgsCase{{"-port", "--"}, Kind::Error, "invalid value \"--\" for flag -port: parse error"},
    ArgsCase{{"-log-level", "-port"},
             Kind::Error, "invalid value \"-port\" for flag -log-level: choose one of crit, err, notice, debug"},
    ArgsCase{{"-port="}, Kind::Error, "invalid value \"\" for flag -port: parse error"},
    ArgsCase{{"-port=8080=9"}, Kind::Error, "invalid value \"8080=9\" for flag -port: parse error"},
    ArgsCase{{"-port=18446744073709551616"},
             Kind::Error, "invalid value \"18446744073709551616\" for flag -port: value out of range"},
    ArgsCase{{"-port=\xff\t1"}, Kind::Error, "invalid value \"\\xff\\t1\" for flag -port: parse error"},
    // Syntax before range: a text that is no number is a parse error whatever its length.
    ArgsCase{{"-port", "99999999999999999999x"},
             Kind::Error, "invalid value \"99999999999999999999x\" for flag -port: parse error"},
    ArgsCase{{"-port", "0xFFFFFFFFFFFFFFFFFg"},
             Kind::Error, "invalid value \"0xFFFFFFFFFFFFFFFFFg\" for flag -port: parse error"},
    ArgsCase{{"-port", "1__99999999999999999999"},
             Kind::Error, "invalid value \"1__99999999999999999999\" for flag -port: parse error"},
    ArgsCase{{"-port", "0b1_0000000000000000000000000000000000000000000000000000000000000000"},
             Kind::Error,
             "invalid value \"0b1_0000000000000000000000000000000000000000000000000000000000000000\" for flag "
             "-port: value out of range"},
    // A later rejected occurrence still rejects the command line.
    ArgsCase{{"-port=1", "-port=x"}, Kind::Error, "invalid value \"x\" for flag -port: parse error", 1},
    ArgsCase{{"-cache-limit=5MB", "-cache-limit=10kB"},
             Kind::Error, "invalid value \"10kB\" for flag -cache-limit: bad size suffix: kB", 21133, {},
             logging::LOG_NOTICE, 5242880},
    ArgsCase{{"-log-level=DEBUG"},
             Kind::Error, "invalid value \"DEBUG\" for flag -log-level: choose one of crit, err, notice, debug"},
    ArgsCase{{"-port"}, Kind::Error, "flag needs an argument: -port"},
    ArgsCase{{"-port=1", "--log-level"}, Kind::Error, "flag needs an argument: -log-level", 1},
    ArgsCase{{"-x"}, Kind::Error, "flag provided but not defined: -x"},
    ArgsCase{{"--x=1"}, Kind::Error, "flag provided but not defined: -x"},
    ArgsCase{{"-Port=1"}, Kind::Error, "flag provided but not defined: -Port"},
    ArgsCase{{"---port=1"}, Kind::Error, "bad flag syntax: ---port=1"},
    ArgsCase{{"-=1"}, Kind::Error, "bad flag syntax: -=1"},
    ArgsCase{{"--=1"}, Kind::Error, "bad flag syntax: --=1"},
    // A help request wins over what follows, but not over what came before.
    ArgsCase{{"-help"}, Kind::Help, ""},
    ArgsCase{{"--help"}, Kind::Help, ""},
    ArgsCase{{"-h"}, Kind::Help, ""},
    ArgsCase{{"--h"}, Kind::Help, ""},
    ArgsCase{{"-h=1"}, Kind::Help, ""},
    ArgsCase{{"-help=", "-x"}, Kind::Help, ""},
    ArgsCase{{"-x", "-h"}, Kind::Error, "flag provided but not defined: -x"},
    ArgsCase{{"extra", "-h"}, Kind::Ok, "", 21133, {"extra", "-h"}}
};

INSTANTIATE_TEST_SUITE_P(Vectors, ParseArgsTest, testing::ValuesIn(kArgsCases),
                         testing_support::NameCases(kArgsCases, describeArgs));

// The listing is sorted by name, although the port is defined first. Options added with Var show
// "value" and take their default from the object's own text, which turns 1048576 into 1.00MB;
// Uint64 shows "uint". The four spaces and the tab before each description are part of the
// expected bytes.
TEST(UsageTest, ProgramListingByteForByte) {
  ProgramFlags f;
  EXPECT_EQ(f.set.Usage(),
            "Usage of ./build/tileproxy:\n"
            "  -cache-limit value\n"
            "    \tthe memory size in bytes beyond which resources are not cached. Other memory units can be "
            "specified by suffixing the number with kB, MB, GB or TB (default 1.00MB)\n"
            "  -log-level value\n"
            "    \tlevel at which logging occurs. One of crit, err, notice, debug (default notice)\n"
            "  -port uint\n"
            "    \tthe port on which the server listens (default 21133)\n");
}

// Three ways a default shows up or not: level prints the notice it held at definition, quiet holds
// the zero value and prints none, and so does a count of 0. The line break inside the count's
// description also has to repeat the indent, or the second line would start at the margin.
TEST(UsageTest, DefaultTextIsTakenWhenDefinedAndHiddenWhenZero) {
  FlagSet set("prog");
  options::LogOpt level = options::NewLogOpt();
  set.Var(level, "level", "a level");
  level.Set("crit");  // later changes do not alter the listed default
  options::LogOpt zero;  // LOG_DEBUG, the zero value's text
  set.Var(zero, "quiet", "no default shown");
  set.Uint64("count", 0, "line one\nline two");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -count uint\n"
            "    \tline one\n"
            "    \tline two\n"
            "  -level value\n"
            "    \ta level (default notice)\n"
            "  -quiet value\n"
            "    \tno default shown\n");
}

// Boolean, text and floating-point options beside an unsigned one.
struct TypedFlags {
  // Members are initialised in the order they are declared, and the pointers below are made by
  // calls on this set, so it has to stay first.
  FlagSet set{"prog"};
  bool* yes = set.Bool("yes", false, "go ahead");
  bool* color = set.Bool("color", true, "colour the output");
  std::string* name = set.String("name", "world", "who to greet");
  double* rate = set.Float64("rate", 0, "per second");
  uint64_t* n = set.Uint64("n", 1, "how many");
};

// These defaults mirror the ones TypedFlags passes when it defines the options. The true for color
// is the one that lets a row show that "-color=false" really switches something off.
struct TypedCase {
  std::vector<std::string> args;
  Kind kind;
  std::string message = "";
  bool yes = false, color = true;
  std::string name = "world";
  double rate = 0;
  uint64_t n = 1;
  std::vector<std::string> rest = {};
};

std::string describeTyped(const TypedCase& c) {
  std::string out;
  for (const auto& a : c.args) out += (out.empty() ? "" : " ") + a;
  return out;
}

class TypedArgsTest : public testing::TestWithParam<TypedCase> {};

TEST_P(TypedArgsTest, Outcome) {
  const TypedCase& c = GetParam();
  TypedFlags f;
  FlagSet::Outcome out = f.set.ParseArgs(c.args);
  EXPECT_EQ(out.kind, c.kind);
  EXPECT_EQ(out.message, c.message);
  EXPECT_EQ(*f.yes, c.yes);
  EXPECT_EQ(*f.color, c.color);
  EXPECT_EQ(*f.name, c.name);
  // An exact comparison is fine for the rates used in the table: 0, 2.5 and -1000 have exact
  // binary forms. A row with a rate such as 0.1 would work too, as long as both sides round to the
  // nearest double.
  EXPECT_EQ(*f.rate, c.rate);
  EXPECT_EQ(*f.n, c.n);
  if (c.kind == Kind::Ok) {
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

// Booleans take their value only after "=", so "--yes false" sets yes to true and leaves "false"
// as the first remaining argument, which also ends option reading. The accepted spellings are
// limited: 1, 0, T, F, TRUE and False pass, while "yes" and "tRUE" do not, and the message is
// worded differently from that of other types. A text option takes the next argument even if it
// looks like an option, so "-name -yes" stores "-yes" and leaves yes false. After "-rate=1e400"
// the rate stays 0; the infinity of the overflow is not stored.
const TypedCase kTypedCases[] = {
        // A boolean takes no separate argument: what follows is the next option or the rest.
        TypedCase{{"-yes", "-n", "2"}, Kind::Ok, "", true, true, "world", 0, 2},
        TypedCase{{"--yes", "false"}, Kind::Ok, "", true, true, "world", 0, 1, {"false"}},
        TypedCase{{"-color=false", "-yes=1"}, Kind::Ok, "", true, false},
        TypedCase{{"-yes=T", "-yes=F", "-color=0"}, Kind::Ok, "", false, false},
        TypedCase{{"-yes=TRUE", "-color=False"}, Kind::Ok, "", true, false},
        TypedCase{{"-yes=yes"}, Kind::Error, "invalid boolean value \"yes\" for -yes: parse error"},
        TypedCase{{"-yes="}, Kind::Error, "invalid boolean value \"\" for -yes: parse error"},
        TypedCase{{"-yes=tRUE"}, Kind::Error, "invalid boolean value \"tRUE\" for -yes: parse error"},
        TypedCase{{"-name", "-yes"}, Kind::Ok, "", false, true, "-yes"},
        TypedCase{{"-name="}, Kind::Ok, "", false, true, ""},
        TypedCase{{"-name=a=b c"}, Kind::Ok, "", false, true, "a=b c"},
        TypedCase{{"-name"}, Kind::Error, "flag needs an argument: -name"},
        TypedCase{{"-rate", "2.5"}, Kind::Ok, "", false, true, "world", 2.5},
        TypedCase{{"-rate=-1e3"}, Kind::Ok, "", false, true, "world", -1000},
        TypedCase{{"-rate=1e400"}, Kind::Error, "invalid value \"1e400\" for flag -rate: value out of range"},
        TypedCase{{"-rate=1,5"}, Kind::Error, "invalid value \"1,5\" for flag -rate: parse error"},
        TypedCase{{"-rate"}, Kind::Error, "flag needs an argument: -rate"}
};

INSTANTIATE_TEST_SUITE_P(Vectors, TypedArgsTest, testing::ValuesIn(kTypedCases),
                         testing_support::NameCases(kTypedCases, describeTyped));

// A word in back quotes names the option's value and loses its quotes in the description, so
// `FILE` gives "-tiles FILE". With no closing quote the text stays as written and the type name is
// used, as for n. Booleans show no value name, and the one-letter "-v" is short enough for its
// description to follow on the same line after a tab. Defaults of false, 0 and the empty text are
// left out, and a text default is printed in quotes.
TEST(UsageTest, TypedOptionsAndBackQuotedNames) {
  FlagSet set("prog");
  set.Bool("yes", false, "go ahead");
  set.Bool("color", true, "colour the output");
  set.Bool("v", false, "verbose");
  set.String("name", "world", "who to greet");
  set.String("tiles", "", "read tiles from `FILE`, one per line");
  set.Float64("rate", 2.5, "at most `TILES` a second");
  set.Float64("zero", 0, "no default shown");
  set.Uint64("n", 1, "one `unclosed quote");
  // The first text goes between the "Usage of" line and the options, the second after the last
  // option. Both bring their own line breaks.
  set.SetUsageFrame("  prog [options]\n", "That is all.\n");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  prog [options]\n"
            "  -color\n"
            "    \tcolour the output (default true)\n"
            "  -n uint\n"
            "    \tone `unclosed quote (default 1)\n"
            "  -name string\n"
            "    \twho to greet (default \"world\")\n"
            "  -rate TILES\n"
            "    \tat most TILES a second (default 2.5)\n"
            "  -tiles FILE\n"
            "    \tread tiles from FILE, one per line\n"
            "  -v\tverbose\n"
            "  -yes\n"
            "    \tgo ahead\n"
            "  -zero float\n"
            "    \tno default shown\n"
            "That is all.\n");
}

// The value counts for failed input too: a syntax error must give 0, and a range error an infinity
// with the sign of the input.
struct FloatCase {
  std::string text;
  double value;
  FloatError error;
};

class ParseFloatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(ParseFloatTest, Reads) {
  FloatResult r = ParseFloat(GetParam().text);
  EXPECT_EQ(r.error, GetParam().error) << GetParam().text;
  EXPECT_EQ(r.value, GetParam().value) << GetParam().text;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Hexadecimal input needs a binary exponent: 0x1p-2 is 1 * 2^-2 = 0.25 and -0X1.8P1 is -(1 + 8/16)
// * 2 = -3, but 0x1 is refused, and so is 0x1e2, where the e is just another digit. Too large and
// too small are treated differently: 1e400 is a range error, while 1e-400 becomes 0 with no error.
// Infinity may carry a sign and be written in either case, but NaN may not have a sign. Spaces are
// not trimmed, and underscores, allowed for unsigned integers, are refused here.
const FloatCase kFloatCases[] = {FloatCase{"0", 0, FloatError::None}, FloatCase{"2.5", 2.5, FloatError::None},
                    FloatCase{"+.5", 0.5, FloatError::None}, FloatCase{"5.", 5, FloatError::None},
                    FloatCase{"-1E-2", -0.01, FloatError::None}, FloatCase{"1e+3", 1000, FloatError::None},
                    FloatCase{"0x1p-2", 0.25, FloatError::None}, FloatCase{"-0X1.8P1", -3, FloatError::None},
                    FloatCase{"Inf", kInf, FloatError::None}, FloatCase{"-infinity", -kInf, FloatError::None},
                    FloatCase{"+INF", kInf, FloatError::None}, FloatCase{"1e-400", 0, FloatError::None},
                    FloatCase{"1e400", kInf, FloatError::Range}, FloatCase{"-1e400", -kInf, FloatError::Range},
                    FloatCase{"", 0, FloatError::Syntax}, FloatCase{".", 0, FloatError::Syntax},
                    FloatCase{"e5", 0, FloatError::Syntax}, FloatCase{"1e", 0, FloatError::Syntax},
                    FloatCase{"1e+", 0, FloatError::Syntax}, FloatCase{"0x1", 0, FloatError::Syntax},
                    FloatCase{"0x1e2", 0, FloatError::Syntax}, FloatCase{" 1", 0, FloatError::Syntax},
                    FloatCase{"1 ", 0, FloatError::Syntax}, FloatCase{"1_000", 0, FloatError::Syntax},
                    FloatCase{"+nan", 0, FloatError::Syntax}, FloatCase{"nan(1)", 0, FloatError::Syntax},
                    FloatCase{"infin", 0, FloatError::Syntax}, FloatCase{"--1", 0, FloatError::Syntax}};

INSTANTIATE_TEST_SUITE_P(Syntax, ParseFloatTest, testing::ValuesIn(kFloatCases),
                         testing_support::NameCases(kFloatCases, [](const FloatCase& c) { return c.text; }));

// NaN has a test of its own because it is unequal to itself: in the table above, the comparison of
// values would fail even for a correct result.
TEST(ParseFloatTest, NaN) { EXPECT_TRUE(std::isnan(ParseFloat("NaN").value)); }

// The switch to an exponent comes below 0.0001 and from 1e6 upwards: 0.0001 and 123456 stay plain,
// 0.00001 and 1e6 do not. The exponent has a sign and at least two digits. Unlike printf's %g,
// which keeps six digits by default and would print 1.23457e+06, 1234567 keeps all seven. The
// cases compare text, so NaN needs no special treatment here.
TEST(FormatFloatTest, ShortestInGStyle) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},         {2.5, "2.5"},        {-0.01, "-0.01"},      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {123456, "123456"}, {1e6, "1e+06"},   {1234567, "1.234567e+06"}, {0.1, "0.1"},  {1e21, "1e+21"},
      {kInf, "+Inf"},   {-kInf, "-Inf"},    {std::nan(""), "NaN"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatFloat(v), text) << text;
}

// As with floats, the value is part of the contract on failure: 0 after a syntax error, UINT64_MAX
// after a range error.
struct UintCase {
  std::string text;
  uint64_t value;
  UintError error;
};

class ParseUintTest : public testing::TestWithParam<UintCase> {};

TEST_P(ParseUintTest, Reads) {
  UintResult r = ParseUint(GetParam().text);
  EXPECT_EQ(r.error, GetParam().error) << GetParam().text;
  EXPECT_EQ(r.value, GetParam().value) << GetParam().text;
}

// The prefix selects the base, and a bare leading 0 means octal: 017 is 8 + 7 = 15, and 08 is a
// syntax error because 8 is no octal digit. That leading 0 is itself a digit, so an underscore may
// follow it, as in 0_7, but not the prefix in 0x_1F. Overflow depends on the value and not on the
// length: 0x followed by many zeros and ff is still 255, while 2^64 is out of range in each base
// it is written in here. No sign is accepted, not even a plus.
const UintCase kUintCases[] = {
    UintCase{"0", 0, UintError::None}, UintCase{"21133", 21133, UintError::None},
    UintCase{"0x5295", 21141, UintError::None}, UintCase{"0X1f", 31, UintError::None},
    UintCase{"0b101", 5, UintError::None}, UintCase{"0B11", 3, UintError::None},
    UintCase{"0o17", 15, UintError::None}, UintCase{"0O17", 15, UintError::None},
    UintCase{"017", 15, UintError::None}, UintCase{"1_000", 1000, UintError::None},
    UintCase{"0x1_F", 31, UintError::None}, UintCase{"0b1_0", 2, UintError::None},
    UintCase{"0o1_7", 15, UintError::None}, UintCase{"0_7", 7, UintError::None},
    UintCase{"00", 0, UintError::None}, UintCase{"18446744073709551615", UINT64_MAX, UintError::None},
    UintCase{"000000000000000000000000000017", 15, UintError::None},
    UintCase{"0x000000000000000000000000ff", 255, UintError::None},
    UintCase{"0xffffffffffffffff", UINT64_MAX, UintError::None},
    UintCase{"01777777777777777777777", UINT64_MAX, UintError::None},
    UintCase{"", 0, UintError::Syntax}, UintCase{"+5", 0, UintError::Syntax},
    UintCase{"-1", 0, UintError::Syntax}, UintCase{" 1", 0, UintError::Syntax},
    UintCase{"0x", 0, UintError::Syntax}, UintCase{"0b", 0, UintError::Syntax},
    UintCase{"08", 0, UintError::Syntax}, UintCase{"0b2", 0, UintError::Syntax},
    UintCase{"12a", 0, UintError::Syntax}, UintCase{"_1", 0, UintError::Syntax},
    UintCase{"1_", 0, UintError::Syntax}, UintCase{"1__0", 0, UintError::Syntax},
    UintCase{"0x_", 0, UintError::Syntax}, UintCase{"1e3", 0, UintError::Syntax},
    // Underscores stand between digits only: not after a prefix, not doubled.
    UintCase{"0x_1F", 0, UintError::Syntax}, UintCase{"0b_1", 0, UintError::Syntax},
    UintCase{"0o_7", 0, UintError::Syntax}, UintCase{"0_", 0, UintError::Syntax},
    UintCase{"0O", 0, UintError::Syntax}, UintCase{"0x1__0", 0, UintError::Syntax},
    // Syntax before range, whatever the length.
    UintCase{"99999999999999999999x", 0, UintError::Syntax},
    UintCase{"0xFFFFFFFFFFFFFFFFFg", 0, UintError::Syntax},
    UintCase{"1__99999999999999999999", 0, UintError::Syntax},
    UintCase{"99999999999999999999_", 0, UintError::Syntax},
    UintCase{"099999999999999999999999", 0, UintError::Syntax},
    UintCase{"18446744073709551616", UINT64_MAX, UintError::Range},
    UintCase{"1_8446744073709551616", UINT64_MAX, UintError::Range},
    UintCase{"0x10000000000000000", UINT64_MAX, UintError::Range},
    UintCase{"0o2000000000000000000000", UINT64_MAX, UintError::Range},
    UintCase{"99999999999999999999", UINT64_MAX, UintError::Range}
};

INSTANTIATE_TEST_SUITE_P(Syntax, ParseUintTest, testing::ValuesIn(kUintCases),
                         testing_support::NameCases(kUintCases, [](const UintCase& c) { return c.text; }));

struct QuoteCase {
  std::string in, out;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

// Quote adds the surrounding quotation marks itself, so every expected text begins and ends with
// one.
TEST_P(QuoteTest, Quotes) { EXPECT_EQ(Quote(GetParam().in), GetParam().out); }

const QuoteCase kQuoteCases[] = {
    QuoteCase{"", "\"\""}, QuoteCase{"a b~", "\"a b~\""},
    QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
    QuoteCase{"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
    QuoteCase{std::string("\0\x01\x1b\x7f", 4), "\"\\x00\\x01\\x1b\\x7f\""},
    // Bytes that are not UTF-8: stray, cut, overlong, surrogate, too large.
    QuoteCase{"\xff", "\"\\xff\""}, QuoteCase{"\xc3(", "\"\\xc3(\""},
    QuoteCase{"\xe2\x82", "\"\\xe2\\x82\""}, QuoteCase{"\xc0\x80", "\"\\xc0\\x80\""},
    QuoteCase{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
    QuoteCase{"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
    // Printable UTF-8 stays as it is.
    QuoteCase{"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
    QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    // Not printable: C1 control, other spaces, format, private use, unassigned.
    QuoteCase{"\xc2\x80", "\"\\u0080\""}, QuoteCase{"\xc2\xa0", "\"\\u00a0\""},
    QuoteCase{"\xc2\xad", "\"\\u00ad\""}, QuoteCase{"\xe2\x80\x8b", "\"\\u200b\""},
    QuoteCase{"\xe2\x80\xa8", "\"\\u2028\""}, QuoteCase{"\xe3\x80\x80", "\"\\u3000\""},
    QuoteCase{"\xef\xbb\xbf", "\"\\ufeff\""}, QuoteCase{"\xee\x80\x80", "\"\\ue000\""},
    QuoteCase{"\xcd\xb8", "\"\\u0378\""}, QuoteCase{"\xef\xbf\xbf", "\"\\uffff\""},
    QuoteCase{"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
    QuoteCase{"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""}
};

INSTANTIATE_TEST_SUITE_P(Escapes, QuoteTest, testing::ValuesIn(kQuoteCases),
                         testing_support::NameCases(kQuoteCases, [](const QuoteCase& c) { return c.in; }));

}  // namespace
}  // namespace tileproxy::flags
