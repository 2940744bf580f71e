/*
 * Checks the table of known settings from two sides. The first tests feed mistyped names and a
 * made-up environment to NearestSetting and UnknownSettingLines and compare the suggestions. The
 * KnownSettings tests read the README and the sources under src as text and compare the names
 * found there with kSettings, so they need the source tree at run time.
 */
#include "settings/known.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

using tileproxy::settings::kSettings;
using tileproxy::settings::NearestSetting;
using tileproxy::settings::UnknownSettingLines;

namespace {

// A file that cannot be opened yields an empty string, not an error, so callers have to check that
// they got something.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Collects capture group 1 of each match, so the pattern must have one. Being a set, it merges
// repeated names.
std::set<std::string> matches(const std::string& text, const std::regex& re) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.insert((*it)[1]);
  return found;
}

std::set<std::string> knownSettings() { return {std::begin(kSettings), std::end(kSettings)}; }

const std::filesystem::path kSource = TILEPROXY_SOURCE_DIR;

}  // namespace

TEST(NearestSetting, MendsTheUsualSlips) {
  struct Case {
    const char* typed;
    const char* meant;
  } cases[] = {
      {"TILEPROXY_HOT_TILE", "TILEPROXY_HOT_TILES"},                  // a letter short
      {"TILEPROXY_MODES", "TILEPROXY_MODE"},                          // a letter over
      {"TILEPROXY_TIANDITU_TOKNE", "TILEPROXY_TIANDITU_TOKEN"},       // two letters swapped
      {"TILEPROXY_METRICS_ADRESS", "TILEPROXY_METRICS_ADDR"},
      {"TILEPROXY_UPSTREAM_QUEUE_TIMOUT", "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT"},
      {"TILEPROXY_IDLE_TIMEOUTS", "TILEPROXY_IDLE_TIMEOUT"},
      {"TILEPROXY_MAXCONNECTIONS", "TILEPROXY_MAX_CONNECTIONS"},
  };
  for (const auto& c : cases) EXPECT_EQ(NearestSetting(c.typed), c.meant) << c.typed;
}

TEST(UnknownSettingLines, OneLinePerUnknownNameWithoutItsValue) {
  const char* env[] = {"TILEPROXY_HOT_TILE=5000",
                       "TILEPROXY_MODE=release",       // a setting
                       "TILEPROXY_ARGS=-port 8080",    // the service unit's, not a mistype
                       "TILEPROXY_BIN=/x/tileproxy",   // the tests'
                       "PATH=/usr/bin",
                       "tileproxy_mode=release",       // not the prefix
                       "TILEPROXY_TIANDITU_TOKN=0123456789abcdef0123456789abcdef",
                       "TILEPROXY_NOVALUE",
                       nullptr};
  // The array ends with a null pointer, as a process environment does.
  auto lines = UnknownSettingLines(env);
  // The three are HOT_TILE, TOKN and NOVALUE, in the order of the environment; an entry without an
  // equals sign is reported too.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tileproxy: TILEPROXY_HOT_TILE is not a setting and is ignored; did you mean TILEPROXY_HOT_TILES?\n");
  EXPECT_EQ(lines[1], "tileproxy: TILEPROXY_TIANDITU_TOKN is not a setting and is ignored; did you mean "
                      "TILEPROXY_TIANDITU_TOKEN?\n");
  // Compares only the start of the line, leaving open whether a suggestion follows.
  EXPECT_EQ(lines[2].rfind("tileproxy: TILEPROXY_NOVALUE is not a setting", 0), 0u) << lines[2];
  // Looks for half of the token's value, so a line that printed it cut to that length would fail
  // too.
  for (const auto& line : lines) EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
}

// A setting cannot be added without its row in the README's table, nor a row
// stand for a setting the server does not read.
TEST(KnownSettings, MatchTheReadmeTable) {
  std::string readme = readFile(kSource / "README.md");
  ASSERT_FALSE(readme.empty());
  // A row counts only if it starts a line and has "environment" as its second column. Comparing
  // whole sets catches a missing row as well as a surplus one.
  std::set<std::string> rows = matches(readme, std::regex(R"(\n\| `(TILEPROXY_[A-Z0-9_]+)` \| environment \|)"));
  EXPECT_EQ(rows, knownSettings());
}

// Every name the server's code reads as a quoted literal is in the table.
TEST(KnownSettings, HoldEveryNameTheCodeReads) {
  std::set<std::string> read;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSource / "src")) {
    // Leaves out the table's own header, whose names say nothing about what the code reads.
    if (!entry.is_regular_file() || entry.path().filename() == "known.hpp") continue;
    // The raw string needs the delimiter "re" because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain one.
    for (const auto& name : matches(readFile(entry.path()), std::regex(R"re("(TILEPROXY_[A-Z0-9_]+)")re")))
      read.insert(name);
  }
  // Without this, a scan that found no names would pass the loop below unnoticed.
  ASSERT_FALSE(read.empty());
  for (const auto& name : read) EXPECT_TRUE(knownSettings().count(name)) << name << " is read but not in kSettings";
}
