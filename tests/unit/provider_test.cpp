// The tile source table, URL building, the server counter, coordinate reading,
// token masking and the settings that fill the table.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "provider/fetch.hpp"
#include "http/url_codec.hpp"
#include "provider/server_index.hpp"
#include "provider/sources.hpp"

namespace tileproxy::provider {
namespace {

// A token of the accepted form, 32 lower-case hexadecimal digits. The bad tokens further down each
// break that form in one way.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// ApplySettings changes a table shared by the whole process, so each test fills it first and
// empties it afterwards; otherwise the token and mirror host would leak into later tests.
class ProviderTable : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs on a table that
  // was not filled.
  void SetUp() override { ASSERT_EQ(ApplySettings({kToken, "mirror.example:8080"}), std::nullopt); }
  void TearDown() override { ApplySettings({}); }
};

TEST_F(ProviderTable, HoldsExactlyTheEightKeys) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : providers()) keys.push_back(k);
  // Compared as a sequence, so the keys must also come out in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"google", "google_en", "google_nos", "osm", "ostrel", "tianditu",
                                             "tianditu_c", "tianditu_v"}));
}

// The counter runs from 0 to 3 but osm has three hosts, so 3 leads back to "a" just as 0 does. The
// google and tianditu rows write the number itself into the host, as in mt3 or t1, and the ostrel
// row shows no number at all.
TEST_F(ProviderTable, BuildsEachRowsURLFromTheCounterValue) {
  struct Case {
    const char* key;
    // Coordinates are written out as given, with no check against the zoom level: negative values
    // and both ends of the 64-bit range pass through.
    int64_t x, y, z;
    int index;
    const char* url;
  } cases[] = {
      {"osm", 4, 5, 3, 0, "https://a.tile.openstreetmap.org/3/4/5.png"},
      {"osm", 4, 5, 3, 1, "https://b.tile.openstreetmap.org/3/4/5.png"},
      {"osm", 4, 5, 3, 2, "https://c.tile.openstreetmap.org/3/4/5.png"},
      {"osm", 4, 5, 3, 3, "https://a.tile.openstreetmap.org/3/4/5.png"},
      {"osm", -1, -2, -3, 0, "https://a.tile.openstreetmap.org/-3/-1/-2.png"},
      {"google", 1, 2, 3, 3, "https://mt3.google.cn/vt?lyrs=y&hl=zh-CN&gl=CN&x=1&y=2&z=3"},
      {"google_en", 1, 2, 3, 0, "https://mt0.google.com/vt?lyrs=y&hl=en-US&gl=US&x=1&y=2&z=3"},
      {"google_nos", 1, 2, 3, 2, "https://mt2.google.cn/vt?lyrs=s&x=1&y=2&z=3"},
      {"tianditu", 1, 2, 3, 1, "https://t1.tianditu.gov.cn/DataServer?T=img_w&x=1&y=2&l=3&tk="},
      {"ostrel", 7, 8, 9, 2, "http://mirror.example:8080/vt?lyrs=y&hl=en-US&gl=US&x=7&y=8&z=9"},
      {"google", INT64_MIN, INT64_MAX, 0, 0,
       "https://mt0.google.cn/vt?lyrs=y&hl=zh-CN&gl=CN&x=-9223372036854775808&y=9223372036854775807&z=0"},
  };
  for (const auto& c : cases) {
    std::string want = c.url;
    // The tianditu rows stop at "tk=" in the table; the token is added here. The key is cut to
    // eight characters, the length of "tianditu".
    if (std::string_view(c.key).substr(0, 8) == "tianditu") want += kToken;
    EXPECT_EQ(BuildURL(c.key, c.x, c.y, c.z, c.index), want) << c.key << " " << c.index;
  }
  EXPECT_EQ(BuildURL("tianditu_c", 1, 2, 3, 0), std::string("https://t0.tianditu.gov.cn/DataServer?T=cia_w&x=1&y=2&l=3&tk=") + kToken);
  EXPECT_EQ(BuildURL("tianditu_v", 1, 2, 3, 0), std::string("https://t0.tianditu.gov.cn/DataServer?T=vec_w&x=1&y=2&l=3&tk=") + kToken);
  // Keys are case-sensitive, and one that is not in the table gives an empty URL.
  EXPECT_EQ(BuildURL("OSM", 1, 2, 3, 0), "");
}

TEST_F(ProviderTable, UnsetSettingsLeaveAnEmptyTokenAndNoMirrorHost) {
  // SetUp has already applied a token and a host, so this also shows that empty settings clear
  // earlier ones.
  ASSERT_EQ(ApplySettings({}), std::nullopt);
  EXPECT_EQ(BuildURL("tianditu", 1, 2, 3, 0), "https://t0.tianditu.gov.cn/DataServer?T=img_w&x=1&y=2&l=3&tk=");
  EXPECT_EQ(BuildURL("ostrel", 1, 2, 3, 0), "http:///vt?lyrs=y&hl=en-US&gl=US&x=1&y=2&z=3");
}

TEST(ProviderSettings, RejectsMalformedValuesAndKeepsTheTable) {
  // Puts a known host in place, so the check after both loops can tell whether any refused call
  // changed the table.
  ASSERT_EQ(ApplySettings({kToken, "mirror"}), std::nullopt);
  const char* badTokens[] = {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                             "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg",
                             "0123456789abcdef 123456789abcdef"};
  for (const char* t : badTokens) {
    // The host beside the bad token is empty, which is valid. If the call were applied in part, it
    // would clear the mirror host and the later URL check would fail.
    auto err = ApplySettings({t, ""});
    ASSERT_TRUE(err.has_value()) << t;
    EXPECT_NE(err->find("TILEPROXY_TIANDITU_TOKEN"), std::string::npos);
    EXPECT_EQ(err->find(t), std::string::npos) << "a rejected token is not echoed";
  }
  // Refused are parts that belong elsewhere in a URL (user, path, query, fragment, scheme), ports
  // that are empty, out of range or not a number, percent signs, blanks, a leading dot and broken
  // or empty brackets.
  const char* badHosts[] = {"user@mirror", "mirror/path", "mirror?q", "mirror#f", "http://mirror", "mirror:",
                            "mirror:0",    "mirror:65536", "mirror:80:81", "mi%72ror", "[::1", "[zz]:80",
                            "mirror:8a",   ".mirror",      "mir ror",      "[]"};
  for (const char* h : badHosts) {
    auto err = ApplySettings({"", h});
    ASSERT_TRUE(err.has_value()) << h;
    EXPECT_NE(err->find("TILEPROXY_MIRROR_HOST"), std::string::npos);
  }
  EXPECT_EQ(BuildURL("ostrel", 1, 2, 3, 0), "http://mirror/vt?lyrs=y&hl=en-US&gl=US&x=1&y=2&z=3");
  for (const char* h : {"mirror.example", "10.0.0.1:8080", "[::1]:8080", "[fe80::1]", "tiles-1.example:65535"})
    EXPECT_EQ(ApplySettings({"", h}), std::nullopt) << h;
  // No fixture cleans up after this test, so it resets the table itself.
  ApplySettings({});
}

TEST(ProviderProfiles, OsmProfileIsLowerCaseWithoutEncodingOrHost) {
  auto osm = HeaderProfile("osm", "a.tile.openstreetmap.org");
  // The fatal check on the size comes first because the lines below index into the list.
  ASSERT_EQ(osm.size(), 10u);
  EXPECT_EQ(osm[0].name, "authority");
  // The authority is fixed: it names host c although the profile was asked for with host a.
  EXPECT_EQ(osm[0].value, "c.tile.openstreetmap.org");
  for (const auto& h : osm) {
    for (char c : h.name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << h.name;
    EXPECT_NE(h.name, "accept-encoding");
    EXPECT_NE(h.name, "host");
  }
  // The other profile keeps the usual capitals, does send Accept-Encoding and ends with the host
  // it was given.
  auto standard = HeaderProfile("tianditu", "t2.tianditu.gov.cn");
  ASSERT_EQ(standard.size(), 7u);
  EXPECT_EQ(standard[1].name, "Accept-Encoding");
  EXPECT_EQ(standard[1].value, "gzip, deflate, br");
  EXPECT_EQ(standard[6].name, "Host");
  EXPECT_EQ(standard[6].value, "t2.tianditu.gov.cn");
}

TEST(ProviderMask, HidesTheTokenValueOnly) {
  const std::string url = std::string("https://t0.tianditu.gov.cn/DataServer?T=img_w&x=1&y=2&l=3&tk=") + kToken;
  const std::string shown = "https://t0.tianditu.gov.cn/DataServer?T=img_w&x=1&y=2&l=3&tk=***";
  const std::string unset = "https://t0.tianditu.gov.cn/DataServer?T=img_w&x=1&y=2&l=3&tk=";
  // The value is hidden in two ways: after a parameter named exactly tk, so "atk=1" stays, and
  // wherever the configured token itself occurs, as in "failed near".
  const std::pair<std::string, std::string> cases[] = {
      {"RESOURCE: {} " + url + "\n", "RESOURCE: {} " + shown + "\n"},
      {"Error(x)\n: " + url + "\n", "Error(x)\n: " + shown + "\n"},
      {"https://h/x?atk=1&tk=2", "https://h/x?atk=1&tk=***"},
      {std::string("failed near ") + kToken, "failed near ***"},
      {"https://mt0.google.cn/vt?x=1", "https://mt0.google.cn/vt?x=1"},
      // An empty value is shown as the empty value that went out.
      {"RESOURCE: {} " + unset + "\n", "RESOURCE: {} " + unset + "\n"},
      {"Error(404): " + unset + "\n", "Error(404): " + unset + "\n"},
      {"https://h/x?tk=&a=1", "https://h/x?tk=&a=1"},
      {"https://h/x?tk=#f", "https://h/x?tk=#f"},
      {"https://h/x?tk=", "https://h/x?tk="},
  };
  // Run with a token set and without one: masking the tk parameter must not depend on the setting.
  for (const auto& settings : {Settings{kToken, ""}, Settings{}}) {
    ApplySettings(settings);
    for (const auto& [in, want] : cases) {
      // A bare token can only be recognised when the settings hold it, so rows that contain it are
      // left out of the run without one.
      if (settings.tiandituToken.empty() && in.find(kToken) != std::string::npos) continue;
      EXPECT_EQ(MaskToken(in), want) << "token set: " << !settings.tiandituToken.empty();
    }
  }
  ApplySettings({});
}

// The whole text must be an optional single sign followed by ASCII digits. A number beyond 64 bits
// gives the default; it is not clamped to the nearest limit.
TEST(ProviderStrToInt, ReadsSignedDecimalOrTheDefault) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},        {"0", 0},         {"7", 7},       {"+7", 7},          {"-3", -3},     {"007", 7},
      {"-0", 0},      {"abc", 0},       {"1.5", 0},     {" 7", 0},          {"7 ", 0},      {"0x10", 0},
      {"++7", 0},     {"+-7", 0},       {"-+7", 0},     {"-", 0},           {"+", 0},       {"1e3", 0},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},      {"99999999999999999999999", 0}, {"\xd9\xa3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(strToInt(c.text, 0), c.want) << "\"" << c.text << "\"";
  // A default other than 0 shows that the fallback comes from the argument.
  EXPECT_EQ(strToInt("x", 42), 42);
}

// The one-pass reader of a tile query must give what the general query
// decoding gives, for every query it accepts, and accept exactly those
// without "%" or ";". Every query of up to five bytes over the alphabet that
// matters (the keys, a near key, separators, digits, signs, the decoding
// bytes), then queries as clients send them.
TEST(ProviderTileQuery, OnePassReadingAgreesWithTheGeneralDecoding) {
  // The reference result: a missing key reads as empty text, which strToInt turns into 0.
  auto general = [](std::string_view q, const char* key) {
    return strToInt(http::QueryValue(q, key).value_or(""), 0);
  };
  auto check = [&](const std::string& q) {
    // Starts at -1 so that a value the reader fails to write stands out, since a missing key must
    // give 0.
    int64_t xyz[3] = {-1, -1, -1};
    bool plain = ReadPlainTileQuery(q, xyz);
    // A failed ASSERT leaves only this lambda, not the test, so the remaining queries are still
    // checked.
    ASSERT_EQ(plain, q.find_first_of("%;") == std::string::npos) << "\"" << q << "\"";
    if (!plain) return;
    ASSERT_EQ(xyz[0], general(q, "x")) << "\"" << q << "\"";
    ASSERT_EQ(xyz[1], general(q, "y")) << "\"" << q << "\"";
    ASSERT_EQ(xyz[2], general(q, "z")) << "\"" << q << "\"";
  };
  const std::string alphabet = "xyzw=&17-+%;";
  std::vector<std::string> level = {""};
  // Each round checks all texts of one length and builds the next from them by adding every
  // letter. With 12 letters that makes 1 + 12 + 144 + 1728 + 20736 + 248832 = 271453 queries.
  for (int length = 0; length <= 5; ++length) {
    std::vector<std::string> next;
    for (const std::string& q : level) {
      check(q);
      // Length 5 is the last one checked, so the nearly three million texts of length 6 are never
      // built.
      if (length < 5)
        for (char c : alphabet) next.push_back(q + c);
    }
    level = std::move(next);
  }
  // These are mostly longer than the generated ones: repeated keys, values at and past the 64-bit
  // limits, stray separators. The last one contains "%" and must be refused.
  for (const char* q : {"x=0&y=0&z=1", "x=13&y=7&z=4&token=abc", "z=18&x=215733&y=99125", "x=1&x=2&y=3&z=4",
                        "x&x=5&y=1&z=1", "x=&y=2&z=3", "xx=1&x=2", "x=9223372036854775807&y=-9223372036854775808",
                        "x=9223372036854775808&y=-9223372036854775809&z=000000000000000000007", "x=1=2&y==3",
                        "&&x=4&&", "X=1&Y=2&Z=3", "x=+5&y=-5&z=+-5", "x=1&y=2&z=3&s=a%20b"})
    check(q);
}

TEST(ProviderServerIndex, CyclesZeroToThree) {
  // The counter is shared by the process, so the test sets its own start and puts it back to 0 at
  // the end.
  serverIndex = 0;
  std::vector<int> seen;
  for (int i = 0; i < 9; ++i) {
    seen.push_back(serverIndex.load());
    updateServerIndex();
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0}));
  {
    // Nine advances left the counter at 1, and one lifetime of this object adds exactly one more.
    // The inner block ends that lifetime before the check.
    ServerIndexAdvance advance;
  }
  EXPECT_EQ(serverIndex.load(), 2);
  serverIndex = 0;
}

TEST(ProviderServerIndex, ConcurrentAdvancesEachCountOnce) {
  serverIndex = 0;
  constexpr int kThreads = 8, kEach = 10001;  // 80008 advances: a multiple of four
  std::vector<std::thread> threads;
  std::atomic<bool> outOfRange{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        updateServerIndex();
        // Other threads may advance between the update and this read, so only the range can be
        // checked here, not a particular value.
        int v = serverIndex.load();
        if (v < 0 || v > 3) outOfRange = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(outOfRange.load());
  EXPECT_EQ(serverIndex.load(), (kThreads * kEach) % 4);
  // One step more must give 1, which shows that the 0 above was reached by counting and not by a
  // counter that stands still.
  updateServerIndex();
  EXPECT_EQ(serverIndex.load(), (kThreads * kEach + 1) % 4);
  serverIndex = 0;
}

}  // namespace
}  // namespace tileproxy::provider
