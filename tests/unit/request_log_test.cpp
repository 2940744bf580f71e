/*
 * Checks the access log from its smallest pieces up to the running stage: durations, padding,
 * quoting and time stamps, then whole lines built from a LogEntry, then lines produced by requests
 * through a server. The line tests start from one sample entry and change the fields under test.
 * The stage tests collect their lines through the output callback and match them with patterns,
 * since time and latency vary. Client address lookup and the choice of colour are tested on their
 * own.
 */
#include "stages/request_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <regex>
#include <unistd.h>

#include "stages/log_text.hpp"
#include "http/server.hpp"
#include "http/url_codec.hpp"
#include "dispatch_support.hpp"

namespace tileproxy::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationText, UnitsDecimalsAndTrailingZeros) {
  // The largest unit with a whole part of at least one is chosen and trailing zeros go: 1500ns is
  // "1.5µs", but 999999ns stays "999.999µs" and is not rounded to 1ms. From a minute on, the
  // smaller units are written even when zero, so 3600s is "1h0m0s"; 3723500ms is 3600 + 120 + 3.5
  // seconds, "1h2m3.5s". A negative value is its positive text with a sign.
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1000000001ns, "1.000000001s"},
      {1500ms, "1.5s"},
      {59900ms, "59.9s"},
      {60s, "1m0s"},
      {61500ms, "1m1.5s"},
      {3600s, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(DurationText(d), text) << d.count() << "ns";
}

TEST(LogText, AlignmentCountsCharactersNotBytes) {
  struct Case {
    bool left;
    std::string_view text;
    size_t width;
    std::string_view want;
  };
  // Width is counted in UTF-8 characters: "1.5µs" has 5, so 8 blanks bring it to 13, where
  // counting bytes would add 7. Text at or over the width is left whole, so a long address pushes
  // the columns after it to the right.
  const Case cases[] = {
      {true, "1.5µs", 13, "        1.5µs"},  // 5 characters, 6 bytes
      {true, "127.0.0.1", 15, "      127.0.0.1"},
      {true, "", 15, "               "},
      {true, "2001:db8:85a3::8a2e:370:7334", 15, "2001:db8:85a3::8a2e:370:7334"},  // never cut
      {false, "GET", 7, "GET    "},
      {false, "OPTIONS", 7, "OPTIONS"},
      {false, "PROPFIND", 7, "PROPFIND"},
      {false, "\xff\xfe", 4, "\xff\xfe  "},  // each stray byte is one character
      {false, "日本", 4, "日本  "},
  };
  for (const auto& c : cases) {
    std::string out;
    if (c.left) AppendPadLeft(out, c.text, c.width);
    else AppendPadRight(out, c.text, c.width);
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST(LogText, QuotingOfTheLoggedPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/wmts/osm", R"("/wmts/osm")"},
      {"/a b", R"("/a b")"},
      {"/q\"uo\\te", R"("/q\"uo\\te")"},
      {"/\a\b\f\n\r\t\v", R"("/\a\b\f\n\r\t\v")"},
      {std::string_view("/\x00\x01\x1b", 4), R"("/\x00\x01\x1b")"},
      {"/\x1f", R"("/\x1f")"},
      {"/a\x7f", R"("/a\u007f")"},                        // DEL: unprintable, not a control byte
      {"/\x7f\x7f\x80", R"("/\u007f\u007f\x80")"},
      {"/\xff", R"("/\xff")"},
      {"/\xc3", R"("/\xc3")"},                   // cut sequence
      {"/\xc0\xaf", R"("/\xc0\xaf")"},           // overlong "/"
      {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},  // surrogate
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
      {"/\xf0\x9f\x98\x80", "\"/\xf0\x9f\x98\x80\""},     // emoji: printable
      {"/\xc2\x85", R"("/\u0085")"},                       // C1 control
      {"/\xc2\xa0", R"("/\u00a0")"},                       // no-break space
      {"/\xc2\xad", R"("/\u00ad")"},                       // soft hyphen (format)
      {"/\xe2\x80\x8b", R"("/\u200b")"},                   // zero width space (format)
      {"/\xe2\x80\xa8", R"("/\u2028")"},                   // line separator
      {"/\xe2\x80\xa9", R"("/\u2029")"},                   // paragraph separator
      {"/\xe1\x9a\x80", R"("/\u1680")"},                   // ogham space mark
      {"/\xe2\x80\xaf", R"("/\u202f")"},                   // narrow no-break space
      {"/\xd8\x9c", R"("/\u061c")"},                       // arabic letter mark (format)
      {"/\xc2\x9f", R"("/\u009f")"},                       // last C1 control
      {"/\xf3\xa0\x80\x81", R"("/\U000e0001")"},           // language tag (format)
      {"/\xcd\xb8", R"("/\u0378")"},                       // unassigned
      {"/\xee\x80\x80", R"("/\ue000")"},                   // private use
      {"/\xf3\xb0\x80\x80", R"("/\U000f0000")"},           // private use, plane 15
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendQuoted(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(LogText, LocalTimeStamp) {
  // The expected text comes from localtime_r and strftime, so the test holds in any time zone.
  std::time_t t = 1700000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d - %H:%M:%S", &tm);
  std::string out;
  AppendLocalTime(out, std::chrono::system_clock::from_time_t(t), true);
  EXPECT_EQ(out, want);
  out.clear();
  // The 999ms must be dropped, not rounded up to the next second. Passing false leaves out the " -
  // " between day and time.
  AppendLocalTime(out, std::chrono::system_clock::from_time_t(t) + 999ms, false);  // same second, cached
  std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &tm);
  EXPECT_EQ(out, want);
}

LogEntry sampleEntry() {
  LogEntry e;
  e.timeStamp = std::chrono::system_clock::from_time_t(1700000000);
  e.status = 200;
  e.latency = 1234567ns;
  e.clientIP = "127.0.0.1";
  e.method = "GET";
  e.path = "/wmts/osm";
  e.rawQuery = "x=1&y=2&z=3";
  return e;
}

// Takes the stamp from AppendLocalTime, which LocalTimeStamp checks against strftime, so the line
// tests can compare whole strings in any time zone.
std::string stamp() {
  std::string s;
  AppendLocalTime(s, std::chrono::system_clock::from_time_t(1700000000), true);
  return s;
}

TEST(LogLine, PlainLine) {
  std::string out;
  AppendLogLine(out, sampleEntry(), false);
  // Latency is right-aligned to 13 and the address to 15; the method is left-aligned to 7 with two
  // blanks before the quote. The query joins the path inside the quotes.
  EXPECT_EQ(out, "[TILEPROXY] " + stamp() + " | 200 |    1.234567ms |       127.0.0.1 | GET      \"/wmts/osm?x=1&y=2&z=3\"\n");
}

// Whole lines, written in one piece or (something to escape, a character
// outside ASCII) piece by piece: both must give the same layout, also after
// text already in the buffer.
TEST(LogLine, WholeLinesAcrossTheirForms) {
  // An empty address still fills its 15 blanks, and the two-character one gets 13 blanks of
  // padding although it is 4 bytes long. A 24-character address overruns its column and shifts the
  // rest. An empty query leaves no "?" behind, and a query is escaped along with the path: c\d is
  // logged as c\\d.
  struct Case {
    nanoseconds latency;
    const char* ip;
    const char* method;
    const char* path;
    const char* query;
    const char* want;  // after the stamp
  } cases[] = {
      {850ns, "10.0.0.1", "GET", "/a", "", " | 200 |         850ns |        10.0.0.1 | GET      \"/a\"\n"},
      {0ns, "", "HEAD", "/", "q", " | 200 |            0s |                 | HEAD     \"/?q\"\n"},
      {1500ns, "127.0.0.1", "GET", "/t", "x=1", " | 200 |         1.5\xC2\xB5s |       127.0.0.1 | GET      \"/t?x=1\"\n"},
      {1234567ns, "2001:db8::1234:5678:9abc", "PROPFIND", "/p", "",
       " | 200 |    1.234567ms | 2001:db8::1234:5678:9abc | PROPFIND  \"/p\"\n"},
      {2s, "\xC3\xBC\xC3\xB1", "GET", "/u", "", " | 200 |            2s |              \xC3\xBC\xC3\xB1 | GET      \"/u\"\n"},
      {2s, "h", "GET", "/a\"b", "c\\d", " | 200 |            2s |               h | GET      \"/a\\\"b?c\\\\d\"\n"},
      {2s, "h", "GET", "/\x01", "", " | 200 |            2s |               h | GET      \"/\\x01\"\n"},
      {2s, "h", "GET", "/\xC3\xA9", "", " | 200 |            2s |               h | GET      \"/\xC3\xA9\"\n"},
  };
  for (const auto& c : cases) {
    LogEntry e = sampleEntry();
    e.latency = c.latency;
    e.clientIP = c.ip;
    e.method = c.method;
    e.path = c.path;
    e.rawQuery = c.query;
    std::string out = "before\n";
    AppendLogLine(out, e, false);
    EXPECT_EQ(out, "before\n[TILEPROXY] " + stamp() + c.want) << c.path;
  }
}

// The status field is "%3d": three places, more digits when the number has them.
TEST(LogLine, StatusFieldWidth) {
  const std::pair<int, const char*> cases[] = {{100, "| 100 |"}, {999, "| 999 |"}, {99, "|  99 |"},
                                               {0, "|   0 |"},   {1000, "| 1000 |"}, {-1, "|  -1 |"}};
  for (const auto& [code, want] : cases) {
    LogEntry e = sampleEntry();
    e.status = code;
    std::string out;
    AppendLogLine(out, e, false);
    EXPECT_NE(out.find(want), std::string::npos) << code << ": " << out;
  }
}

TEST(LogLine, ColouredLine) {
  LogEntry e = sampleEntry();
  e.status = 404;
  e.method = "OPTIONS";
  e.rawQuery = "";
  std::string out;
  AppendLogLine(out, e, true);
  // Each colour block takes in one blank on either side of its text, so the columns match those of
  // the plain line once the escapes are left out.
  EXPECT_EQ(out, "[TILEPROXY] " + stamp() + " |\x1b[90;43m 404 \x1b[0m|    1.234567ms |       127.0.0.1 |" +
                     "\x1b[90;47m OPTIONS \x1b[0m \"/wmts/osm\"\n");
}

TEST(LogLine, ColoursByStatusAndMethod) {
  // 101 lies outside the 2xx to 4xx ranges and gets the same colour as 500.
  const std::pair<int, const char*> statuses[] = {{200, "[97;42m"}, {299, "[97;42m"}, {301, "[90;47m"},
                                                  {404, "[90;43m"}, {500, "[97;41m"}, {101, "[97;41m"}};
  for (const auto& [code, want] : statuses) EXPECT_EQ(StatusColour(code), std::string("\x1b") + want) << code;
  // Methods are matched by exact case. TRACE and the lower case "get" receive the reset code and
  // so print uncoloured.
  const std::pair<const char*, const char*> methods[] = {
      {"GET", "[97;44m"},    {"POST", "[97;46m"}, {"PUT", "[90;43m"},     {"DELETE", "[97;41m"},
      {"PATCH", "[97;42m"},  {"HEAD", "[97;45m"}, {"OPTIONS", "[90;47m"}, {"TRACE", "[0m"},
      {"get", "[0m"}};
  for (const auto& [m, want] : methods) EXPECT_EQ(MethodColour(m), std::string("\x1b") + want) << m;
}

TEST(LogLine, LatencyAboveAMinuteIsCutToWholeSeconds) {
  // From a minute on the log drops the fraction that DurationText keeps: 61500ms is "1m1s" here
  // and "1m1.5s" there. 3723999ms ends in 3s, so this is a cut and not a rounding. At 59900ms the
  // decimals stay.
  const std::pair<nanoseconds, const char*> cases[] = {
      {61500ms, "|          1m1s |"},
      {59900ms, "|         59.9s |"},
      {60s, "|          1m0s |"},
      {60s + 1ns, "|          1m0s |"},
      {3723999ms, "|        1h2m3s |"},
  };
  for (const auto& [d, want] : cases) {
    LogEntry e = sampleEntry();
    e.latency = d;
    std::string out;
    AppendLogLine(out, e, false);
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
}

TEST(LogLine, ErrorListFollowsTheLine) {
  std::vector<ErrorEntry> errors;
  // Ten errors take the number to two digits: it has a leading zero up to 9 and none at 10. Just
  // the second has a meta value, whose extra line must come directly under it.
  for (int i = 1; i <= 10; ++i) errors.push_back({"failure " + std::to_string(i), std::nullopt});
  errors[1].meta = "upstream 503";
  LogEntry e = sampleEntry();
  // The entry holds a pointer, so errors has to outlive the call that formats it.
  e.errors = &errors;
  std::string out;
  AppendLogLine(out, e, false);
  // The first quote followed by a newline ends the request line, since quotes inside a path are
  // escaped; adding 2 steps over both characters.
  std::string tail = out.substr(out.find("\"\n") + 2);
  std::string want = "Error #01: failure 1\nError #02: failure 2\n     Meta: upstream 503\n";
  for (int i = 3; i <= 9; ++i) want += "Error #0" + std::to_string(i) + ": failure " + std::to_string(i) + "\n";
  want += "Error #10: failure 10\n";
  EXPECT_EQ(tail, want);
}

std::unique_ptr<testing_support::Exchange> serve(const Server& server, const std::string& method,
                                                 const std::string& target,
                                                 const testing_support::Headers& headers = {},
                                                 std::string peer = "192.0.2.7:40000") {
  return testing_support::Serve(server, method, target, headers, "tiles.example", std::move(peer));
}

TEST(ClientIP, ForwardedFieldsThenPeer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string peer;
    std::string want;
  };
  // The first entry of X-Forwarded-For wins once trimmed. When it is blank, later entries are not
  // tried: the lookup goes on to X-Real-Ip and then to the peer. The peer must be host and port,
  // with an IPv6 host in brackets, which are removed; a peer without a port or a bare IPv6 address
  // gives an empty string. Literals are broken after a hex escape because digits that follow would
  // otherwise be read as part of it.
  const Case cases[] = {
      {{{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}, "127.0.0.1:5000", "203.0.113.9"},
      {{{"X-Forwarded-For", "  203.0.113.9  "}}, "127.0.0.1:5000", "203.0.113.9"},
      {{{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-Ip", "198.51.100.2"}}, "", "203.0.113.9"},
      {{{"X-Forwarded-For", " , 10.0.0.1"}, {"X-Real-Ip", " 198.51.100.2 "}}, "127.0.0.1:5000", "198.51.100.2"},
      {{{"X-Real-Ip", "198.51.100.2"}}, "127.0.0.1:5000", "198.51.100.2"},
      {{{"X-Real-Ip", "   "}}, "127.0.0.1:5000", "127.0.0.1"},
      // Unicode white space goes too (UTF-8), at both ends of both fields.
      {{{"X-Forwarded-For", "\xc2\xa0" "1.2.3.4"}}, "127.0.0.1:5000", "1.2.3.4"},
      {{{"X-Forwarded-For", "\xe3\x80\x80" "203.0.113.9" "\xe2\x80\x8a, 10.0.0.1"}}, "", "203.0.113.9"},
      {{{"X-Forwarded-For", "\xe2\x80\x80" "1.2.3.4" "\xe2\x80\xaf\xc2\x85"}}, "", "1.2.3.4"},
      {{{"X-Forwarded-For", "\xe2\x80\xa8\xe2\x80\xa9\xc2\x85\t, 10.0.0.1"},
        {"X-Real-Ip", "\xe1\x9a\x80" "198.51.100.2" "\xe2\x81\x9f"}},
       "", "198.51.100.2"},
      {{{"X-Real-Ip", "\xe3\x80\x80\xc2\xa0"}}, "127.0.0.1:5000", "127.0.0.1"},
      // Not white space: zero width space, the Mongolian vowel separator, stray bytes.
      {{{"X-Forwarded-For", "\xe2\x80\x8b" "1.2.3.4"}}, "", "\xe2\x80\x8b" "1.2.3.4"},
      {{{"X-Forwarded-For", "1.2.3.4" "\xe1\xa0\x8e"}}, "", "1.2.3.4" "\xe1\xa0\x8e"},
      {{{"X-Forwarded-For", "\xa0" "1.2.3.4" "\xc2"}}, "", "\xa0" "1.2.3.4" "\xc2"},
      {{}, "[2001:db8::1]:5000", "2001:db8::1"},
      {{}, "[::1]:80", "::1"},
      {{}, "", ""},
      {{}, "no-port", ""},
      {{}, "2001:db8::1", ""},
  };
  auto server = Server::New();
  std::string seen;
  // No route is added: stages run for an unmatched request too, so seen is set anew on every pass.
  server->Use([&](Context& ctx) -> awaitable<void> {
    seen = ClientIP(ctx);
    co_return;
  });
  for (const auto& c : cases) {
    serve(*server, "GET", "/", c.headers, c.peer);
    EXPECT_EQ(seen, c.want) << (c.headers.empty() ? c.peer : c.headers.front().second);
  }
}

class RequestLogStageTest : public ::testing::Test {
 protected:
  RequestLogStageTest() : server(Server::New()) {
    RequestLogOptions opts;
    opts.output = [this](std::string_view line) { lines.emplace_back(line); };
    server->Use(RequestLogStage(opts));
    server->GET("/wmts/:provider", [](Context& ctx) -> awaitable<void> {
      if (ctx.Param("provider") == "bad") {
        ctx.Error("unknown provider", std::nullopt);
        ctx.Error("second", "meta text");
        ctx.Status(400);
      }
      ctx.Write("ok");
      // Set after the body: the client keeps 200, the log shows 503.
      if (ctx.Param("provider") == "late") ctx.Status(503);
      co_return;
    }, "tile");
  }
  std::unique_ptr<Server> server;
  std::vector<std::string> lines;
};

TEST_F(RequestLogStageTest, OneLinePerChainWithThePendingStatus) {
  const std::string tail = R"(^\[TILEPROXY\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| )";
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // regular expression after the time stamp
  };
  // The path is logged decoded, with %20 as a blank, but the query as sent. A POST to a GET route
  // and an unknown path are logged as 404, so the stage needs no matching route. Latency varies
  // from run to run and is matched loosely.
  const Case cases[] = {
      {"GET", "/wmts/osm?x=1&y=%20&z=3", {}, R"(200 \| +\S+ \| +192\.0\.2\.7 \| GET      "/wmts/osm\?x=1&y=%20&z=3"\n$)"},
      {"GET", "/wmts/a%20b", {}, R"(200 \| +\S+ \| +192\.0\.2\.7 \| GET      "/wmts/a b"\n$)"},
      {"GET", "/wmts/bad", {{"X-Forwarded-For", "203.0.113.9"}},
       R"(400 \| +\S+ \|     203\.0\.113\.9 \| GET      "/wmts/bad"\nError #01: unknown provider\nError #02: second\n     Meta: meta text\n$)"},
      {"GET", "/wmts/late", {}, R"(503 \| .* "/wmts/late"\n$)"},
      {"POST", "/wmts/osm", {}, R"(404 \| .*\| POST     "/wmts/osm"\n$)"},
      {"GET", "/nothing?q", {}, R"(404 \| .*\| GET      "/nothing\?q"\n$)"},
  };
  for (const auto& c : cases) {
    lines.clear();
    serve(*server, c.method, c.target, c.headers);
    ASSERT_EQ(lines.size(), 1u) << c.target;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(tail + c.want))) << lines[0];
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  }
}

TEST_F(RequestLogStageTest, TrailingSlashRedirectIsNotLogged) {
  // The redirect is answered without a line from this stage; a client that follows it causes one
  // with its next request.
  serve(*server, "GET", "/wmts/osm/");
  EXPECT_TRUE(lines.empty());
}

// Sets TERM, or removes it for null, and puts the old state back at the end of the block. The old
// value is copied, as setenv may invalidate the pointer from getenv, and the optional keeps
// "unset" apart from "empty". The environment belongs to the whole process, so no other thread may
// use it meanwhile.
class TermVariable {
 public:
  explicit TermVariable(const char* value) {
    if (const char* old = std::getenv("TERM")) old_ = old;
    if (value) setenv("TERM", value, 1);
    else unsetenv("TERM");
  }
  ~TermVariable() {
    if (old_) setenv("TERM", old_->c_str(), 1);
    else unsetenv("TERM");
  }

 private:
  std::optional<std::string> old_;
};

TEST(ColourWanted, OnlyForATerminalThatIsNotDumb) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // A pseudo-terminal gives a descriptor that counts as a terminal even where the tests run
  // without one. Its other side can be opened after grantpt and unlockpt; O_NOCTTY keeps it from
  // becoming the controlling terminal of the process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  {
    TermVariable term("xterm-256color");
    EXPECT_TRUE(ColourWanted(tty));
    EXPECT_FALSE(ColourWanted(pipeFds[1]));
  }
  {
    // A missing TERM does not turn colour off; the value "dumb" does. The same descriptor gets
    // different answers, so TERM has to be read at each call and not remembered.
    TermVariable term(nullptr);
    EXPECT_TRUE(ColourWanted(tty));
  }
  {
    TermVariable term("dumb");
    EXPECT_FALSE(ColourWanted(tty));
  }
  close(tty);
  close(master);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace tileproxy::http
