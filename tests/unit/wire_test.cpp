/*
 * Checks the response head that SerializeHead writes, and the HTTP date it puts there, byte by
 * byte. Each head test fills a ResponseState as a handler would, serializes it and compares the
 * text; the table also checks the returned number of body bytes to send. Order matters in that
 * state: the first write fixes the status, so a status has to be set before any body. The clock is
 * kept out by a fixed date where possible, and the tests that do need the current time allow for
 * the second turning while they run.
 */
#include "http/wire.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tileproxy::http {
namespace {

// Handlers in the table set this date themselves, which keeps the server's clock out and lets
// whole heads be compared.
constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// A body that knows its size but never yields a byte. The 70000 expected in the table can thus
// come from Size() alone, not from reading.
class SizedStream : public BodyStream {
 public:
  explicit SizedStream(uint64_t size) : size_(size) {}
  uint64_t Size() const override { return size_; }
  ssize_t Read(char*, size_t) override { return 0; }

 private:
  uint64_t size_;
};

struct HeadCase {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;  // set by the handler, in order
  std::string body;
  // With 0 here and an empty `body`, the handler writes nothing at all.
  uint64_t streamSize;  // > 0: a streamed body of this size instead
  HeadOptions opt;
  std::string want;
  // What SerializeHead must return: the body bytes that are to follow the head. It can differ from
  // the Content-Length line; a HEAD answer may say 42 and still send 0.
  uint64_t wantBody;
};

// The head goes out byte for byte as clients and the e2e tests know it: the
// handler's fields in order, then the server's own, framing fields replaced.
TEST(SerializeHead, Table) {
  // By position, as the expected heads bear out: a HEAD request, a connection that stays open,
  // HTTP/1.0. The default is a kept HTTP/1.1 connection, which gets no Connection line, while
  // HTTP/1.0 is told either way.
  const HeadOptions get{}, head{true, true, false}, close{false, false, false}, http10{false, true, true},
      http10Close{false, false, true};
  // A handler's Content-Length counts only for HEAD; elsewhere the real size is written after the
  // other fields. 204 drops both the length and the four bytes of "gone". Status 471 has no phrase
  // but keeps the space after the number, and 1000, which does not fit three digits, goes out as
  // 500.
  const HeadCase cases[] = {
      {"stored tile", 200,
       {{"Cache-Control", "max-age=86400"}, {"Content-Length", "5"}, {"Content-Type", "image/png"}, {"Date", kDate}},
       "\x89PNG!", 0, get,
       "HTTP/1.1 200 OK\r\nCache-Control: max-age=86400\r\nContent-Type: image/png\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 5\r\n\r\n",
       5},
      {"HEAD keeps the handler's length", 200, {{"Date", kDate}, {"Content-Length", "42"}}, "", 0, head,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 42\r\n\r\n", 0},
      {"HEAD keeps only the first length", 200, {{"Date", kDate}, {"Content-Length", "42"}, {"Content-Length", "43"}},
       "", 0, head, "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 42\r\n\r\n", 0},
      {"HEAD without a length", 200, {{"Date", kDate}}, "", 0, head,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n", 0},
      {"sniffed type", 200, {{"Date", kDate}}, "hello", 0, get,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 5\r\n\r\n",
       5},
      {"no body: no length, no type", 204, {{"Date", kDate}, {"Content-Length", "9"}}, "gone", 0, get,
       "HTTP/1.1 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", 0},
      {"not modified", 304, {{"Date", kDate}, {"Content-Type", "image/png"}}, "", 0, get,
       "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: image/png\r\n\r\n", 0},
      {"framing fields are the server's", 404,
       {{"Connection", "upgrade"}, {"Transfer-Encoding", "chunked"}, {"Date", kDate}, {"X-Empty", ""}}, "", 0, close,
       "HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Empty: \r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       0},
      {"HTTP/1.0 keep-alive", 200, {{"Date", kDate}, {"Content-Type", "image/png"}}, "", 70000, http10,
       "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: image/png\r\n"
       "Content-Length: 70000\r\nConnection: keep-alive\r\n\r\n",
       70000},
      {"HTTP/1.0 close", 200, {{"Date", kDate}}, "", 0, http10Close,
       "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0},
      {"status without a phrase", 471, {{"Date", kDate}}, "", 0, get,
       "HTTP/1.1 471 \r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n", 0},
      {"no status line holds it", 1000, {{"Date", kDate}}, "", 0, get,
       "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n", 0},
      {"long names and values", 200,
       {{"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", std::string(300, 'v')},
        {"Date", kDate}},
       "", 0, get,
       "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Credentials: true\r\nAccess-Control-Expose-Headers: " +
           std::string(300, 'v') + "\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseState r;
    // Must come before the body is written, because a write commits the status and a later one is
    // ignored.
    r.SetStatus(c.status);
    // Add keeps repeated names, which the case with two Content-Length fields relies on.
    for (const auto& [n, v] : c.fields) r.header.Add(n, v);
    if (!c.body.empty()) r.Write(c.body);
    if (c.streamSize > 0) r.WriteStream(std::make_unique<SizedStream>(c.streamSize));
    std::string out = "kept|";  // appended to, never replaced
    EXPECT_EQ(SerializeHead(r, c.opt, out), c.wantBody);
    EXPECT_EQ(out, "kept|" + c.want);
  }
}

// The committed status goes out, not a later one.
TEST(SerializeHead, CommittedStatusWins) {
  ResponseState r;
  r.header.Add("Date", kDate);
  // No status was set, so this write commits 200, and the 500 that follows comes too late.
  r.Write("x");
  r.SetStatus(500);
  std::string out;
  SerializeHead(r, HeadOptions{}, out);
  // "HTTP/1.1 200 OK\r\n" is 17 characters long.
  EXPECT_EQ(out.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

// Without a handler's "Date" the server's own goes right after the handler's fields.
TEST(SerializeHead, DateOfNow) {
  ResponseState r;
  r.header.Add("Content-Type", "image/png");
  // Taken before and after the call, since the second may turn in between; the date in the head
  // must equal one of the two. Both are copied into strings because the cached text changes with
  // time.
  std::string before(CurrentHTTPDate());
  std::string out;
  SerializeHead(r, HeadOptions{}, out);
  std::string after(CurrentHTTPDate());
  const std::string prefix = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nDate: ";
  ASSERT_EQ(out.substr(0, prefix.size()), prefix);
  // The date runs from the end of the prefix to the next line break.
  std::string date = out.substr(prefix.size(), out.find("\r\n", prefix.size()) - prefix.size());
  EXPECT_TRUE(date == before || date == after) << date;
  EXPECT_EQ(out.substr(prefix.size() + date.size()), "\r\nContent-Length: 0\r\n\r\n");
}

// The cached text is the one strftime gives for the current second.
TEST(CurrentHTTPDate, FormatOfTheCurrentSecond) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    time_t now = std::time(nullptr);
    std::string got(CurrentHTTPDate());
    // An unchanged second around the call proves that `got` belongs to `now`. Otherwise it could
    // be from either second, and a comparison might fail by chance.
    if (std::time(nullptr) != now) continue;  // the second turned: try again
    struct tm tm;
    gmtime_r(&now, &tm);
    char want[40];
    // The result is 29 characters long, as in "Sun, 06 Nov 1994 08:49:37 GMT", so 40 leaves room
    // for the terminator, which strftime does not count in n.
    size_t n = std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(got, std::string(want, n));
    return;
  }
  FAIL() << "the second turned on every attempt";
}

}  // namespace
}  // namespace tileproxy::http
