// The seeder's command line: what each bad argument vector is told, and what a
// good one sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seed/config.hpp"

namespace tileproxy::seed {
namespace {

// One bad argument vector and the full message it must produce. The name becomes part of the
// generated test's name, so it has to be unique within the suite and hold only letters, digits and
// underscores.
struct ErrorCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

class CommandLineErrorTest : public testing::TestWithParam<ErrorCase> {};

// The message is compared whole, so any change to the parser's wording has to be made in the table
// too.
TEST_P(CommandLineErrorTest, Rejects) {
  CommandLine cl = ParseCommandLine("tileproxy-seed", GetParam().args);
  EXPECT_EQ(cl.kind, CommandLine::Error);
  EXPECT_EQ(cl.message, GetParam().message);
}

// A valid region, shared so that a case fails for its own reason and not for a missing -bbox or
// -zoom. Used by itself it is the NoSource case.
const std::vector<std::string> kRegion = {"-bbox", "116.2,39.8,116.6,40.1", "-zoom", "10-12"};

// Puts the region in front, so that a case's own arguments stay last and in their order. That
// matters for LeftOver, where parsing stops partway through. The argument is taken by value, so
// kRegion itself is not changed.
std::vector<std::string> withRegion(std::vector<std::string> args) {
  args.insert(args.begin(), kRegion.begin(), kRegion.end());
  return args;
}

// For numbers and durations, text that cannot be read is an "invalid value", while text that reads
// well but breaks a limit is "out of range". So -rate fast is invalid but NaN is out of range, and
// -timeout 90 is invalid for want of a unit, though a bare 0 is read and then refused as too
// short. A box or zoom range in the wrong order counts as an invalid value, as with 15-10. An
// empty -source= gets the same message as none, and -store= clears the default directory, which
// leaves -refresh without a store.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CommandLineErrorTest,
    testing::Values(
        ErrorCase{"UnknownFlag", withRegion({"-source", "osm", "-bboxx", "1"}), "flag provided but not defined: -bboxx"},
        ErrorCase{"MissingValue", withRegion({"-source"}), "flag needs an argument: -source"},
        ErrorCase{"NoSource", kRegion, "-source is required: the tile source key, e.g. -source osm"},
        ErrorCase{"EmptySource", withRegion({"-source="}), "-source is required: the tile source key, e.g. -source osm"},
        ErrorCase{"NoRegion", {"-source", "osm"}, "nothing to seed: give -bbox and -zoom, or -tiles"},
        ErrorCase{"NoZoom", {"-source", "osm", "-bbox", "1,2,3,4"}, "-bbox needs -zoom: the zoom level or levels to seed"},
        ErrorCase{"NoBox", {"-source", "osm", "-zoom", "3"}, "-zoom needs -bbox: the region to seed"},
        ErrorCase{"ListAndBox", withRegion({"-source", "osm", "-tiles", "list.txt"}),
                  "-tiles replaces -bbox and -zoom: give one or the other"},
        ErrorCase{"BadBox", {"-source", "osm", "-bbox", "116.6,39.8,116.2,40.1", "-zoom", "3"},
                  "invalid value \"116.6,39.8,116.2,40.1\" for flag -bbox: inverted box: minlon 116.6 is east of "
                  "maxlon 116.2"},
        ErrorCase{"BadZoom", {"-source", "osm", "-bbox", "1,2,3,4", "--zoom=15-10"},
                  "invalid value \"15-10\" for flag -zoom: inverted range: 15 is above 10"},
        ErrorCase{"BoolWithBadValue", withRegion({"-source", "osm", "-yes=maybe"}),
                  "invalid boolean value \"maybe\" for -yes: parse error"},
        ErrorCase{"ZeroConcurrency", withRegion({"-source", "osm", "-concurrency", "0"}),
                  "flag -concurrency: 0 is out of range: choose 1 to 64"},
        ErrorCase{"TooMuchConcurrency", withRegion({"-source", "osm", "-concurrency=65"}),
                  "flag -concurrency: 65 is out of range: choose 1 to 64"},
        ErrorCase{"NegativeRate", withRegion({"-source", "osm", "-rate", "-2"}),
                  "flag -rate: -2 is out of range: tiles a second above 0, or 0 for no limit"},
        ErrorCase{"NaNRate", withRegion({"-source", "osm", "-rate", "NaN"}),
                  "flag -rate: NaN is out of range: tiles a second above 0, or 0 for no limit"},
        ErrorCase{"RateNotANumber", withRegion({"-source", "osm", "-rate", "fast"}),
                  "invalid value \"fast\" for flag -rate: parse error"},
        ErrorCase{"TooManyRetries", withRegion({"-source", "osm", "-retries", "11"}),
                  "flag -retries: 11 is out of range: choose 0 to 10"},
        ErrorCase{"ServerWithoutScheme", withRegion({"-source", "osm", "-server", "gis-box:21133"}),
                  "invalid value \"gis-box:21133\" for flag -server: want a URL such as http://127.0.0.1:21133"},
        ErrorCase{"ServerNotHttp", withRegion({"-source", "osm", "-server", "ftp://gis-box"}),
                  "invalid value \"ftp://gis-box\" for flag -server: want a URL such as http://127.0.0.1:21133"},
        ErrorCase{"ServerWithQuery", withRegion({"-source", "osm", "-server", "http://gis-box/?a=1"}),
                  "invalid value \"http://gis-box/?a=1\" for flag -server: no query or fragment: want a URL such as "
                  "http://127.0.0.1:21133"},
        ErrorCase{"TimeoutWithoutUnit", withRegion({"-source", "osm", "-timeout", "90"}),
                  "invalid value \"90\" for flag -timeout: want a duration such as 90s, 720h or 30d"},
        ErrorCase{"ZeroTimeout", withRegion({"-source", "osm", "-timeout", "0"}),
                  "flag -timeout: 0 is out of range: a duration of 1ms or more, such as 90s"},
        ErrorCase{"NegativeTimeout", withRegion({"-source", "osm", "-timeout=-5s"}),
                  "flag -timeout: -5s is out of range: a duration of 1ms or more, such as 90s"},
        ErrorCase{"RefreshInWeeks", withRegion({"-source", "osm", "-refresh", "4w"}),
                  "invalid value \"4w\" for flag -refresh: want a duration such as 90s, 720h or 30d"},
        ErrorCase{"ZeroRefresh", withRegion({"-source", "osm", "-refresh", "0s"}),
                  "flag -refresh: 0s is out of range: an age of 1s or more, such as 720h or 30d"},
        ErrorCase{"RefreshWithoutStore", withRegion({"-source", "osm", "-refresh", "30d", "-store="}),
                  "-refresh needs the store: give -store DIR"},
        // Options stop at the first other argument, which is then left over.
        ErrorCase{"LeftOver", withRegion({"-source", "osm", "extra", "-yes"}), "unexpected argument \"extra\""}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Help is a result kind of its own, not an error, and needs neither a source nor a region.
TEST(CommandLineTest, HelpAsksForTheListing) {
  for (const char* h : {"-h", "--help", "-help"}) {
    CommandLine cl = ParseCommandLine("tileproxy-seed", {h});
    EXPECT_EQ(cl.kind, CommandLine::Help) << h;
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // usage text begins with the heading.
    EXPECT_EQ(cl.usage.rfind("Usage of tileproxy-seed:\n", 0), 0u) << h;
  }
}

// Parses twice: first with only the required flags, to see the defaults, then with nearly every
// flag set, to see each value arrive in the config.
TEST(CommandLineTest, DefaultsAndSettings) {
  CommandLine cl = ParseCommandLine("tileproxy-seed", withRegion({"-source", "ostrel"}));
  ASSERT_EQ(cl.kind, CommandLine::Ok) << cl.message;
  EXPECT_EQ(cl.config.server, "http://127.0.0.1:21133");
  EXPECT_EQ(cl.config.concurrency, 4u);
  EXPECT_EQ(cl.config.retries, 3u);
  // A rate of zero stands for no limit, so seeding is not throttled unless asked.
  EXPECT_EQ(cl.config.rate, 0.0);
  EXPECT_FALSE(cl.config.yes);
  EXPECT_FALSE(cl.config.dryRun);
  // Stops the test here if no zoom was set, because the next lines dereference the optional.
  ASSERT_TRUE(cl.config.zoom.has_value());
  // The range 10-12 comes from kRegion, and both ends are kept as written.
  EXPECT_EQ(cl.config.zoom->min, 10);
  EXPECT_EQ(cl.config.zoom->max, 12);
  EXPECT_EQ(cl.config.store, "./tiles");
  // The store has a value even when the flag is absent, so storeGiven is what tells the default
  // from a directory the user chose.
  EXPECT_FALSE(cl.config.storeGiven);
  EXPECT_EQ(cl.config.timeout, std::chrono::seconds(90));
  EXPECT_FALSE(cl.config.refresh.has_value());

  // Mixes the accepted spellings: one dash or two, and a value after an equals sign or as the next
  // argument. No region is needed, since -tiles takes its place.
  cl = ParseCommandLine("tileproxy-seed", {"--source=osm", "-tiles", "-", "-server", "https://gis-box/tiles/", "-yes",
                                           "-dry-run=true", "-yes=false", "-rate=2.5", "-concurrency", "8",
                                           "-timeout", "1.5s", "-refresh", "30d", "-store", "/srv/tiles"});
  ASSERT_EQ(cl.kind, CommandLine::Ok) << cl.message;
  // The trailing slash of the given URL is dropped, while its path is kept.
  EXPECT_EQ(cl.config.server, "https://gis-box/tiles");
  // A lone dash is taken as the value of -tiles and not as a flag.
  EXPECT_EQ(cl.config.tilesPath, "-");
  // When a flag is repeated the last one wins: -yes turned it on and -yes=false turned it off
  // again.
  EXPECT_FALSE(cl.config.yes);
  EXPECT_TRUE(cl.config.dryRun);
  EXPECT_EQ(cl.config.rate, 2.5);
  EXPECT_EQ(cl.config.concurrency, 8u);
  // Fractions of a unit survive, so 1.5s is 1500 milliseconds.
  EXPECT_EQ(cl.config.timeout, std::chrono::milliseconds(1500));
  // A day counts as 24 hours, so 30d is 720 hours or 2592000 seconds.
  EXPECT_EQ(cl.config.refresh, std::optional<std::chrono::seconds>(std::chrono::hours(24 * 30)));
  // The text is kept as typed next to the parsed age, so it reads 30d and not 720h.
  EXPECT_EQ(cl.config.refreshText, "30d");
  EXPECT_EQ(cl.config.store, "/srv/tiles");
  EXPECT_TRUE(cl.config.storeGiven);
}

}  // namespace
}  // namespace tileproxy::seed
