/*
 * Serves files from a real directory tree through the terrain route, without sockets, and checks
 * status, header fields and body. The fixture builds a new tree for each test; request dispatches
 * one request, serialises the head and drains the body into an Answer, which check compares with a
 * row of a case table. Modification times are set by hand, because the expected dates and
 * preconditions depend on them to the second. Two tests call FileServer directly instead, to see
 * its own error answers and how it maps a URL path to a file path.
 */
#include "static/file_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "static/http_date.hpp"
#include "http/server.hpp"
#include "http/url_codec.hpp"
#include "http/wire.hpp"
#include "terrain/route.hpp"

namespace tileproxy::http {
namespace {

namespace fs = std::filesystem;

// Tue, 14 Nov 2023 22:13:20 GMT, the same moment that the asctime case spells out.
constexpr int64_t kT = 1700000000;  // the fixture's modification time
// Twenty different bytes, so a slice of the body shows which offsets it came from: byte 10 is 'a',
// and bytes 18-19 are "ij".
const std::string kDigits = "0123456789abcdefghij";

std::string date(int64_t t) { return FormatHTTPDate(t); }

// A modification time a year ahead of the clock.
int64_t futureTime() {
  // Computed once, so the file's time and the dates expected in the cases stay equal even when the
  // clock ticks over between them.
  static const int64_t t = static_cast<int64_t>(time(nullptr)) + 86400 * 365;
  return t;
}

void setMtime(const fs::path& p, int64_t t, long nsec = 0) {
  // Sets access and modification time alike. The change time can't be set this way: the kernel
  // moves it to now, which the test of sniffed types relies on.
  struct timespec times[2] = {{t, nsec}, {t, nsec}};
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void writeFile(const fs::path& p, const std::string& content, int64_t mtime = kT) {
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement. That has to happen
  // before the time is set, since a later write would move the modification time again.
  std::ofstream(p, std::ios::binary) << content;
  setMtime(p, mtime);
}

const std::string& gzipTile() {
  static const std::string tile = [] {
    std::string t = {'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00', '\x03'};
    // The explicit length keeps the two zero bytes at the end; without it the string would stop at
    // the first of them.
    t += std::string("\x63\x60\x18\x05\xa3\x60\x14\x0c\x77\x00\x00", 11);
    // Pads the 21 bytes so far with 93 zeros. The content begins like a gzip file, which is enough
    // for type sniffing, but it isn't meant to be unpacked.
    t.resize(114, '\x00');
    return t;
  }();
  return tile;
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // as they go out on the wire
  std::string body;
  bool streamed = false;
};

// A terrain tree below a fresh directory, with a sibling that must stay out of reach.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tileproxy-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The root lies two levels below the base, so that there are files to climb to at both levels:
    // tiles/secret.txt one step up and secret.txt two steps up.
    root_ = base_ / "tiles" / "tilesterrain";
    writeFile(root_ / "digits.txt", kDigits);
    writeFile(root_ / "0" / "0" / "0.terrain", gzipTile());
    writeFile(root_ / "layer.json", "{\"tilejson\":\"2.1.0\"}");
    writeFile(root_ / "empty.terrain", "");
    writeFile(root_ / "epoch.txt", "old", 0);
    writeFile(root_ / "future.txt", "later", futureTime());
    writeFile(root_ / "site" / "index.html", "<p>hello</p>");
    writeFile(root_ / "a dir" / "x.txt", "x");
    writeFile(base_ / "secret.txt", "top secret");
    writeFile(base_ / "tiles" / "secret.txt", "top secret");
    writeFile(base_ / "outside" / "shared.txt", "shared on purpose");
    fs::create_symlink(base_ / "outside", root_ / "linked");
    // Directory times are set last, because creating an entry in a directory changes that
    // directory's modification time. A file added to the root after this point makes the root's
    // Last-Modified differ from kT.
    setMtime(root_ / "0", kT);
    setMtime(root_ / "site", kT);
    setMtime(root_, kT);
    server_ = Server::New();
    terrain::RegisterTerrainRoute(*server_, "/terrain/tilesterrain", root_.string());
  }
  // remove_all deletes a symbolic link itself and doesn't follow it, so the linked directory goes
  // as part of the base.
  void TearDown() override { fs::remove_all(base_); }

  // One request through the route, as the connection runs it, with the head
  // serialised and the body drained the way the connection sends them.
  Answer request(const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}, size_t chunk = 64 * 1024) {
    asio::io_context io;
    Request req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    for (const auto& [k, v] : headers) req.insert(k, v);
    // The context is given the path and query out of t, so t has to stay alive until the response
    // has been read.
    auto t = ParseTarget(target);
    EXPECT_TRUE(t.has_value());
    Context ctx(req, t->path, t->rawQuery, "tiles.example", "192.0.2.1:5000", io.get_executor());
    std::exception_ptr failure;
    // An exception leaving the coroutine arrives in this callback. It is kept and thrown again
    // after run, so that it fails the test and doesn't get lost.
    asio::co_spawn(io, server_->Dispatch(ctx), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);

    Answer a;
    HeadOptions opt;
    opt.head = method == "HEAD";
    std::string head;
    // The return value is the number of body bytes that follow the head on the wire. It decides
    // below how much of the body is taken, so a HEAD answer ends up with an empty body.
    uint64_t bodyBytes = SerializeHead(ctx.Response(), opt, head);
    size_t lineEnd = head.find("\r\n");
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at offset 9.
    a.status = std::stoi(head.substr(9, 3));
    for (size_t at = lineEnd + 2; at < head.size();) {
      size_t end = head.find("\r\n", at);
      // A line end found right at the start of a line is the blank line that closes the head.
      if (end == at) break;
      std::string line = head.substr(at, end - at);
      size_t colon = line.find(": ");
      // The map holds one value per name, so a field sent twice would otherwise go unnoticed.
      EXPECT_EQ(a.headers.count(line.substr(0, colon)), 0u) << "repeated " << line;
      a.headers[line.substr(0, colon)] = line.substr(colon + 2);
      at = end + 2;
    }
    auto& r = ctx.Response();
    a.streamed = r.stream != nullptr;
    if (bodyBytes > 0 && r.stream) {
      // The chunk size sets how much one Read may return. A small one makes the reads stop in the
      // middle of parts and their heads.
      std::vector<char> buf(chunk);
      uint64_t left = bodyBytes;
      while (left > 0) {
        ssize_t n = r.stream->Read(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
        // A stream that ends early or fails leaves the body short, and the Content-Length
        // comparison further down then reports it.
        if (n <= 0) break;
        a.body.append(buf.data(), static_cast<size_t>(n));
        left -= static_cast<uint64_t>(n);
      }
      char extra;
      // After the announced bytes the stream must be at its end: 1 would mean surplus data and a
      // negative result an error.
      EXPECT_EQ(r.stream->Read(&extra, 1), 0) << "the stream runs past its size";
    } else {
      // Cut to the announced count, since the response may hold text that isn't sent, as for HEAD.
      a.body = r.body.substr(0, static_cast<size_t>(bodyBytes));
    }
    // For HEAD the field gives the size a GET would have, which can't be compared with the empty
    // body.
    if (auto it = a.headers.find("Content-Length"); it != a.headers.end() && !opt.head) {
      EXPECT_EQ(it->second, std::to_string(a.body.size()));
    }
    // Date follows the clock, so no table could hold a value for it.
    a.headers.erase("Date");
    return a;
  }

  fs::path base_, root_;
  std::unique_ptr<Server> server_;
};

constexpr const char* kAbsent = "<absent>";
using Headers = std::vector<std::pair<std::string, std::string>>;

// One row of a table: a request and what must come back. Fields missing from expect aren't
// compared, and a body of nullopt isn't either, while an empty string demands an empty body.
struct Case {
  const char* name;
  const char* method;
  const char* path;  // below the mount
  Headers request;
  int status;
  std::map<std::string, std::string> expect;  // kAbsent: must not be there
  std::optional<std::string> body;
};

void check(const Case& c, const Answer& a) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(a.status, c.status);
  for (const auto& [k, v] : c.expect) {
    auto it = a.headers.find(k);
    // v is a std::string, so this compares the text and not the pointer.
    if (v == kAbsent) {
      // The message is only built when the expectation fails, and then the iterator does point at
      // a field.
      EXPECT_TRUE(it == a.headers.end()) << k << ": " << it->second;
    } else if (it == a.headers.end()) {
      ADD_FAILURE() << "missing " << k;
    } else {
      EXPECT_EQ(it->second, v) << k;
    }
  }
  if (c.body) {
    EXPECT_EQ(a.body, *c.body);
  }
}

// The rows fix the order in which the conditions count. If-Match or If-Unmodified-Since can end
// the request with 412, then If-None-Match or If-Modified-Since with 304, and only after that do
// If-Range and Range matter. Within each pair the first field, when present, decides alone:
// "If-Match: *" gives 200 although the If-Unmodified-Since beside it would give 412.
TEST_F(FileServerTest, PreconditionsAndRanges) {
  const std::string lm = date(kT);
  // One second either way is the smallest step that an HTTP date can express.
  const std::string before = date(kT - 1), after = date(kT + 1);
  const std::string text = "text/plain; charset=utf-8";
  const std::map<std::string, std::string> whole = {
      {"Content-Type", text}, {"Content-Length", "20"}, {"Accept-Ranges", "bytes"},
      {"Last-Modified", lm},  {"Content-Range", kAbsent}};
  // A 304 leaves out the type and length of the body it doesn't send, but keeps Last-Modified.
  // Redirects and directory pages have their own expectations further down.
  const std::map<std::string, std::string> bare304 = {
      {"Content-Type", kAbsent}, {"Content-Length", kAbsent}, {"Last-Modified", lm}, {"Content-Range", kAbsent}};
  const std::map<std::string, std::string> bare412 = {{"Content-Type", kAbsent}, {"Content-Length", "0"}};
  const std::string d = "/digits.txt";
  // Several ranges are judged by the sum of their lengths against the 20 bytes of the file. 0-9
  // and 5-14 add up to 10 + 10 = 20 and are served as 206, while 0-10 and 5-14 make 11 + 10 = 21
  // and get the whole file with 200. Single ranges are clipped: 18-100 becomes 18-19, and the
  // suffix -5 starts at 20 - 5 = 15. A range starting at 20 has nothing left to cover and gets 416
  // with the size in Content-Range, whereas the malformed 9-1 gets 416 without that field.
  const Case cases[] = {
      {"plain GET", "GET", "/digits.txt", {}, 200, whole, kDigits},
      {"HEAD", "HEAD", "/digits.txt", {}, 200, whole, ""},
      // If-Modified-Since: not earlier than the modification time gives 304.
      {"IMS equal", "GET", "/digits.txt", {{"If-Modified-Since", lm}}, 304, bare304, ""},
      {"IMS later", "GET", "/digits.txt", {{"If-Modified-Since", after}}, 304, bare304, ""},
      {"IMS earlier", "GET", "/digits.txt", {{"If-Modified-Since", before}}, 200, whole, kDigits},
      {"IMS in asctime form", "GET", "/digits.txt", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304,
       bare304, ""},
      {"IMS unreadable", "GET", "/digits.txt", {{"If-Modified-Since", "yesterday"}}, 200, whole, kDigits},
      {"IMS on HEAD", "HEAD", "/digits.txt", {{"If-Modified-Since", lm}}, 304, bare304, ""},
      // If-None-Match: only "*" matches; any list overrides If-Modified-Since.
      {"INM star", "GET", "/digits.txt", {{"If-None-Match", "*"}}, 304, bare304, ""},
      {"INM tag beats IMS", "GET", "/digits.txt", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", lm}}, 200,
       whole, kDigits},
      {"INM star in a list", "GET", "/digits.txt", {{"If-None-Match", "\"a,b\", W/\"c\" , *"}}, 304, bare304, ""},
      {"INM in two fields", "GET", "/digits.txt", {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}}, 304,
       bare304, ""},
      // If-Match and If-Unmodified-Since.
      {"IfMatch star", "GET", "/digits.txt", {{"If-Match", "*"}}, 200, whole, kDigits},
      {"IfMatch tag", "GET", "/digits.txt", {{"If-Match", "\"abc\""}}, 412, bare412, ""},
      {"IfMatch weak tag", "GET", "/digits.txt", {{"If-Match", "W/\"abc\""}}, 412, bare412, ""},
      {"IfMatch garbage", "GET", "/digits.txt", {{"If-Match", "abc"}}, 412, bare412, ""},
      {"IUS earlier", "GET", "/digits.txt", {{"If-Unmodified-Since", before}}, 412, bare412, ""},
      {"IUS equal", "GET", "/digits.txt", {{"If-Unmodified-Since", lm}}, 200, whole, kDigits},
      {"IUS unreadable", "GET", "/digits.txt", {{"If-Unmodified-Since", "soon"}}, 200, whole, kDigits},
      {"IfMatch star overrides IUS", "GET", "/digits.txt",
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, whole, kDigits},
      {"412 comes before 304", "GET", "/digits.txt", {{"If-None-Match", "*"}, {"If-Unmodified-Since", before}}, 412,
       bare412, ""},
      // Single ranges.
      {"first ten", "GET", "/digits.txt", {{"Range", "bytes=0-9"}}, 206,
       {{"Content-Range", "bytes 0-9/20"}, {"Content-Length", "10"}, {"Content-Type", text},
        {"Accept-Ranges", "bytes"}, {"Last-Modified", lm}},
       kDigits.substr(0, 10)},
      {"suffix", "GET", "/digits.txt", {{"Range", "bytes=-5"}}, 206, {{"Content-Range", "bytes 15-19/20"}},
       kDigits.substr(15)},
      {"open end clipped", "GET", "/digits.txt", {{"Range", "bytes=18-100"}}, 206,
       {{"Content-Range", "bytes 18-19/20"}}, "ij"},
      {"past the end", "GET", "/digits.txt", {{"Range", "bytes=20-"}}, 416,
       {{"Content-Range", "bytes */20"},
        {"Content-Type", text},
        {"X-Content-Type-Options", "nosniff"},
        {"Accept-Ranges", kAbsent}},
       "invalid range: failed to overlap\n"},
      {"malformed", "GET", "/digits.txt", {{"Range", "bytes=9-1"}}, 416,
       {{"Content-Range", kAbsent}, {"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
       "invalid range\n"},
      {"another unit", "GET", "/digits.txt", {{"Range", "lines=1-2"}}, 200, whole, kDigits},
      // Only ranges adding up to more than the file are answered whole; overlapping is fine.
      {"overlapping ranges", "GET", "/digits.txt", {{"Range", "bytes=0-4,3-8"}}, 206,
       {{"Content-Range", kAbsent}, {"Accept-Ranges", "bytes"}, {"Last-Modified", lm}}, std::nullopt},
      {"the same byte twice", "GET", "/digits.txt", {{"Range", "bytes=0-0,0-0"}}, 206, {{"Content-Range", kAbsent}},
       std::nullopt},
      {"ranges adding up to the size", "GET", "/digits.txt", {{"Range", "bytes=0-9,5-14"}}, 206,
       {{"Content-Range", kAbsent}}, std::nullopt},
      {"ranges adding up past the size", "GET", "/digits.txt", {{"Range", "bytes=0-19,-1"}}, 200, whole, kDigits},
      {"overlapping past the size", "GET", "/digits.txt", {{"Range", "bytes=0-10,5-14"}}, 200, whole, kDigits},
      // HEAD gets the head a GET gets, ranges included.
      {"HEAD with a range", "HEAD", "/digits.txt", {{"Range", "bytes=0-9"}}, 206,
       {{"Content-Range", "bytes 0-9/20"}, {"Content-Length", "10"}, {"Content-Type", text},
        {"Accept-Ranges", "bytes"}, {"Last-Modified", lm}},
       ""},
      {"HEAD with a range past the end", "HEAD", "/digits.txt", {{"Range", "bytes=20-"}}, 416,
       {{"Content-Range", "bytes */20"}, {"Content-Type", text}}, ""},
      {"HEAD with a stale If-Range", "HEAD", "/digits.txt", {{"Range", "bytes=0-9"}, {"If-Range", before}}, 200,
       whole, ""},
      {"304 before the range", "GET", "/digits.txt", {{"Range", "bytes=0-9"}, {"If-Modified-Since", lm}}, 304,
       bare304, ""},
      // If-Range: the exact modification time keeps the range, anything else drops it.
      {"If-Range exact", "GET", "/digits.txt", {{"Range", "bytes=0-9"}, {"If-Range", lm}}, 206,
       {{"Content-Range", "bytes 0-9/20"}}, kDigits.substr(0, 10)},
      {"If-Range older", "GET", "/digits.txt", {{"Range", "bytes=0-9"}, {"If-Range", before}}, 200, whole, kDigits},
      {"If-Range newer", "GET", "/digits.txt", {{"Range", "bytes=0-9"}, {"If-Range", after}}, 200, whole, kDigits},
      {"If-Range entity tag", "GET", "/digits.txt", {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}}, 200, whole,
       kDigits},
      {"If-Range drops a bad range too", "GET", "/digits.txt", {{"Range", "bytes=x"}, {"If-Range", before}}, 200,
       whole, kDigits},
      {"If-Range without Range", "GET", "/digits.txt", {{"If-Range", before}}, 200, whole, kDigits},
      // A time in the future is announced as it is, and judged by the same value.
      {"future: Last-Modified as it is", "GET", "/future.txt", {}, 200,
       {{"Last-Modified", date(futureTime())}, {"Content-Length", "5"}}, "later"},
      {"future: IMS with it", "GET", "/future.txt", {{"If-Modified-Since", date(futureTime())}}, 304,
       {{"Last-Modified", date(futureTime())}, {"Content-Length", kAbsent}}, ""},
      {"future: IMS now", "GET", "/future.txt", {{"If-Modified-Since", date(time(nullptr))}}, 200, {}, "later"},
      {"future: IUS with it", "GET", "/future.txt", {{"If-Unmodified-Since", date(futureTime())}}, 200, {},
       "later"},
      {"future: IUS now", "GET", "/future.txt", {{"If-Unmodified-Since", date(time(nullptr))}}, 412, bare412, ""},
      {"future: If-Range with it", "GET", "/future.txt", {{"Range", "bytes=1-2"}, {"If-Range", date(futureTime())}},
       206, {{"Content-Range", "bytes 1-2/5"}}, "at"},
      // A file at the epoch has no validator to offer.
      {"epoch: no Last-Modified", "GET", "/epoch.txt", {{"If-Modified-Since", after}}, 200,
       {{"Last-Modified", kAbsent}, {"Content-Length", "3"}}, "old"},
      {"epoch: IUS ignored", "GET", "/epoch.txt", {{"If-Unmodified-Since", date(-86400)}}, 200, {}, "old"},
      {"epoch: If-Range never holds", "GET", "/epoch.txt",
       {{"Range", "bytes=0-0"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, {}, "old"},
      // An empty file.
      {"empty", "GET", "/empty.terrain", {}, 200,
       {{"Content-Length", "0"}, {"Content-Type", text}, {"Accept-Ranges", "bytes"}}, ""},
      {"empty: any first byte is past the end", "GET", "/empty.terrain", {{"Range", "bytes=0-"}}, 416,
       {{"Content-Range", "bytes */0"}}, "invalid range: failed to overlap\n"},
      {"empty: a suffix gets the whole", "GET", "/empty.terrain", {{"Range", "bytes=-5"}}, 200,
       {{"Content-Length", "0"}}, ""},
  };
  // The paths in the table are relative to the mount, so the prefix is put in front here.
  for (const auto& c : cases) check(c, request(c.method, std::string("/terrain/tilesterrain") + c.path, c.request));
}

TEST_F(FileServerTest, ContentTypes) {
  // The type of a .terrain file comes from the start of the file even when a range is asked for.
  // Bytes 100-113 are all zeros, yet the answer is still labelled gzip like the whole file.
  // Content-Encoding must stay absent, as a client would otherwise unpack the tile on arrival. The
  // .json and .html files get the type that belongs to their names.
  const Case cases[] = {
      {"gzip terrain sniffed", "GET", "/0/0/0.terrain", {}, 200,
       {{"Content-Type", "application/x-gzip"}, {"Content-Length", "114"}, {"Content-Encoding", kAbsent}},
       gzipTile()},
      {"sniffed type on a range", "GET", "/0/0/0.terrain", {{"Range", "bytes=100-"}}, 206,
       {{"Content-Type", "application/x-gzip"}, {"Content-Range", "bytes 100-113/114"}}, gzipTile().substr(100)},
      {"table type", "GET", "/layer.json", {}, 200, {{"Content-Type", "application/json"}},
       "{\"tilejson\":\"2.1.0\"}"},
      {"index page", "GET", "/site/", {}, 200,
       {{"Content-Type", "text/html; charset=utf-8"}, {"Last-Modified", date(kT)}, {"Content-Length", "12"}},
       "<p>hello</p>"},
      {"index page revalidated", "GET", "/site/", {{"If-Modified-Since", date(kT)}}, 304,
       {{"Content-Type", kAbsent}}, ""},
  };
  for (const auto& c : cases) check(c, request(c.method, std::string("/terrain/tilesterrain") + c.path, c.request));
}

// A sniffed type is remembered for a file that has settled; rewriting it in
// place (same size, its modification time put back) must still be seen.
TEST_F(FileServerTest, ASniffedTypeFollowsTheFilesContent) {
  const fs::path p = root_ / "1" / "0" / "0.terrain";
  writeFile(p, gzipTile());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // older than a clock tick's doubt
  const std::string target = "/terrain/tilesterrain/1/0/0.terrain";
  // Asked twice, so that the second answer can come from the remembered type and must agree with
  // the first.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(request("GET", target).headers["Content-Type"], "application/x-gzip");
  // The file is rewritten under the same name and writeFile puts its time back to kT, so size and
  // modification time can't reveal the change. Only the change time differs, and a remembered type
  // that ignored it would still say gzip here.
  writeFile(p, std::string(gzipTile().size(), 'a'));  // same size and modification time, new change time
  Answer a = request("GET", target);
  EXPECT_EQ(a.headers["Content-Type"], "text/plain; charset=utf-8");
  // Checks that the new bytes are served too, not just the new type.
  EXPECT_EQ(a.body, std::string(gzipTile().size(), 'a'));
}

TEST_F(FileServerTest, DirectoriesAndRedirects) {
  // The page stays empty although the root has plenty of entries, so a listing doesn't give away
  // any names. Its length is 6 + 7 = 13 bytes, the figure expected below.
  const std::string listing = "<pre>\n</pre>\n";
  const std::map<std::string, std::string> listed = {
      {"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "13"}, {"Last-Modified", date(kT)}};
  // The redirects are relative, so they hold wherever the route is mounted. For /0/0 the target
  // "0/" replaces the last segment and leads to /0/0/. For /0/0/0.terrain/ the last segment is
  // empty, so "../0.terrain" goes up one level and arrives at /0/0/0.terrain. The query is carried
  // over as it was sent, with %20 still escaped. A revalidated directory differs from a file in
  // that its 304 has no Last-Modified.
  const Case cases[] = {
      {"root without index", "GET", "/", {}, 404, listed, listing},
      {"root on HEAD", "HEAD", "/", {}, 404, listed, ""},
      {"root revalidated", "GET", "/", {{"If-Modified-Since", date(kT)}}, 304,
       {{"Content-Type", kAbsent}, {"Last-Modified", kAbsent}}, ""},
      {"repeated slashes", "GET", "//", {}, 404, listed, listing},
      {"directory without slash", "GET", "/0", {}, 301, {{"Location", "0/"}, {"Content-Length", "0"}}, ""},
      {"nested directory", "GET", "/0/0", {}, 301, {{"Location", "0/"}}, ""},
      {"query kept", "GET", "/0?v=1&x=%20", {}, 301, {{"Location", "0/?v=1&x=%20"}}, ""},
      {"nested listing", "GET", "/0/", {}, 404, listed, listing},
      {"file with slash", "GET", "/digits.txt/", {}, 301, {{"Location", "../digits.txt"}}, ""},
      {"file with slash and query", "GET", "/0/0/0.terrain/?a=b", {}, 301, {{"Location", "../0.terrain?a=b"}}, ""},
      {"index page named", "GET", "/site/index.html", {}, 301, {{"Location", "./"}}, ""},
      {"index page named with query", "GET", "/site/index.html?q=1", {}, 301, {{"Location", "./?q=1"}}, ""},
      {"escaped name in Location", "GET", "/a%20dir", {}, 301, {{"Location", "a%20dir/"}}, ""},
      {"HEAD redirect", "HEAD", "/0", {}, 301, {{"Location", "0/"}}, ""},
  };
  for (const auto& c : cases) check(c, request(c.method, std::string("/terrain/tilesterrain") + c.path, c.request));
}

TEST_F(FileServerTest, NothingOutsideTheRootIsReachable) {
  // If a climb worked, one of the two secret files would come back with 200. What happens instead
  // is that ".." stops at the root, so /../secret.txt means a secret.txt inside the root, which
  // doesn't exist. Percent escapes are decoded once: %2e%2e acts as "..", while %252e%252e becomes
  // the literal name "%2e%2e".
  const Case cases[] = {
      {"missing", "GET", "/nope.terrain", {}, 404, {{"Content-Length", "0"}, {"Content-Type", kAbsent}}, ""},
      {"missing on HEAD", "HEAD", "/nope.terrain", {}, 404, {{"Content-Length", "0"}}, ""},
      {"dot dot", "GET", "/../secret.txt", {}, 404, {{"Content-Length", "0"}}, ""},
      {"dot dot twice", "GET", "/../../secret.txt", {}, 404, {}, ""},
      {"dot dot from below", "GET", "/0/../../../secret.txt", {}, 404, {}, ""},
      {"encoded dots", "GET", "/%2e%2e/%2e%2e/secret.txt", {}, 404, {}, ""},
      {"encoded slashes", "GET", "/..%2f..%2fsecret.txt", {}, 404, {}, ""},
      {"double encoding stays a name", "GET", "/%252e%252e/secret.txt", {}, 404, {}, ""},
      {"NUL byte", "GET", "/digits.txt%00.png", {}, 404, {{"Content-Length", "0"}}, ""},
      {"backslash is a name", "GET", "/..\\..\\secret.txt", {}, 404, {}, ""},
      // A link the operator made is followed; the request can't climb out through it.
      {"through a link", "GET", "/linked/shared.txt", {}, 200, {}, "shared on purpose"},
      {"climbing through a link", "GET", "/linked/../../secret.txt", {}, 404, {}, ""},
      // ".." that stays inside resolves normally.
      {"inside dot dot", "GET", "/0/../digits.txt", {}, 200, {}, kDigits},
  };
  for (const auto& c : cases) check(c, request(c.method, std::string("/terrain/tilesterrain") + c.path, c.request));

  // Linux file systems commonly limit a name to 255 bytes, so the open itself fails here, and that
  // failure must look like a missing file.
  std::string longName = "/terrain/tilesterrain/" + std::string(300, 'a');
  EXPECT_EQ(request("GET", longName).status, 404);
  std::string longPath = "/terrain/tilesterrain";
  // Makes 4000 characters of nested directories. Only the first two levels exist in the fixture,
  // so this has to end as an ordinary 404.
  for (int i = 0; i < 2000; ++i) longPath += "/0";
  EXPECT_EQ(request("GET", longPath).status, 404);
}

// One part of a multipart body: its own header fields and the bytes of its range.
struct Part {
  std::map<std::string, std::string> head;
  std::string data;
};

// Reads a multipart/byteranges body: delimiter lines, part heads, bytes, the
// closing delimiter. Empty when the body does not have that shape.
std::vector<Part> parseMultipart(std::string_view body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  // The first delimiter stands at the very start of the body; the later ones have a line break in
  // front of them.
  if (body.substr(0, delim.size() + 2) != delim + "\r\n") return {};
  body.remove_prefix(delim.size() + 2);
  while (true) {
    Part p;
    size_t headEnd = body.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return {};
    // Keeps the line break of the last field, so the loop finds an end for that line as well and
    // the view runs empty exactly after it.
    std::string_view head = body.substr(0, headEnd + 2);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(": ");
      p.head[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
      head.remove_prefix(eol + 2);
    }
    body.remove_prefix(headEnd + 4);
    // The line break before a delimiter belongs to the delimiter and not to the data. With "01"
    // followed by a break and the delimiter, next is 2 and the part holds just "01".
    size_t next = body.find("\r\n" + delim);
    if (next == std::string_view::npos) return {};
    p.data = std::string(body.substr(0, next));
    parts.push_back(p);
    body.remove_prefix(next + 2 + delim.size());
    // The closing delimiter carries two more dashes, and nothing may follow its line break;
    // trailing bytes fail this test and the next one, and the result is empty.
    if (body == "--\r\n") return parts;
    if (body.substr(0, 2) != "\r\n") return {};
    body.remove_prefix(2);
  }
}

TEST_F(FileServerTest, MultipleRangesAsMultipart) {
  struct MultiCase {
    const char* range;
    std::vector<std::pair<std::string, std::string>> parts;  // Content-Range, bytes
  };
  // The parts come in the order in which they were asked for, neither sorted nor merged: 10-19 is
  // sent before 0-9, and asking for byte 0 twice yields two parts.
  const MultiCase cases[] = {
      {"bytes=0-1, 5-7,-2", {{"bytes 0-1/20", "01"}, {"bytes 5-7/20", "567"}, {"bytes 18-19/20", "ij"}}},
      // Overlapping ranges within the file's size are served as asked, in their order.
      {"bytes=0-5,3-8", {{"bytes 0-5/20", "012345"}, {"bytes 3-8/20", "345678"}}},
      {"bytes=0-0,0-0", {{"bytes 0-0/20", "0"}, {"bytes 0-0/20", "0"}}},
      {"bytes=10-19,0-9", {{"bytes 10-19/20", "abcdefghij"}, {"bytes 0-9/20", "0123456789"}}},
  };
  const std::string prefix = "multipart/byteranges; boundary=";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // Reads of 7 bytes are shorter than a part's head, so the stream has to continue correctly
    // from the middle of a head, a range or a delimiter.
    Answer a = request("GET", "/terrain/tilesterrain/digits.txt", {{"Range", c.range}}, 7);
    ASSERT_EQ(a.status, 206);
    std::string type = a.headers["Content-Type"];
    // An ASSERT, because the boundary is cut out of this value and the parser can't work without
    // it.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    std::string boundary = type.substr(prefix.size());
    EXPECT_GE(boundary.size(), 30u);
    // The range of each part stands in that part's own head, so the answer as a whole must not
    // name one.
    EXPECT_EQ(a.headers.count("Content-Range"), 0u);
    EXPECT_TRUE(a.streamed);

    std::vector<Part> parts = parseMultipart(a.body, boundary);
    ASSERT_EQ(parts.size(), c.parts.size()) << a.body;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].head["Content-Type"], "text/plain; charset=utf-8");
      EXPECT_EQ(parts[i].head["Content-Range"], c.parts[i].first);
      EXPECT_EQ(parts[i].data, c.parts[i].second);
    }

    // The same answer read in one go; HEAD gets the same head and no body.
    Answer big = request("GET", "/terrain/tilesterrain/digits.txt", {{"Range", c.range}});
    // Only the sizes can be compared, as the two bodies contain different boundaries. They match
    // because the boundaries have the same length.
    EXPECT_EQ(big.body.size(), a.body.size());
    Answer head = request("HEAD", "/terrain/tilesterrain/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(head.status, 206);
    // The length for HEAD has to include the delimiters and part heads, not just the bytes of the
    // ranges.
    EXPECT_EQ(head.headers["Content-Length"], std::to_string(a.body.size()));
    EXPECT_EQ(head.headers["Content-Type"].rfind(prefix, 0), 0u);
    EXPECT_EQ(head.body, "");
    // Each answer draws a boundary of its own.
    EXPECT_NE(big.headers["Content-Type"], a.headers["Content-Type"]);
  }
}

TEST_F(FileServerTest, LargeFilesAreStreamedNotBuffered) {
  std::string content;
  // Counting numbers keep the content from repeating in a short cycle, so a block that is lost,
  // doubled or out of place shows up in the comparison. The size ends above 3 MiB and off any
  // round figure.
  for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i) content += std::to_string(i) + ",";
  writeFile(root_ / "big.bin", content);
  Answer a = request("GET", "/terrain/tilesterrain/big.bin");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.streamed);
  EXPECT_EQ(a.body, content);
  Answer r = request("GET", "/terrain/tilesterrain/big.bin", {{"Range", "bytes=1000000-2999999"}});
  EXPECT_EQ(r.status, 206);
  // Both ends of a range are inclusive: 1000000-2999999 covers 2,000,000 bytes.
  EXPECT_EQ(r.body, content.substr(1000000, 2000000));
}

TEST_F(FileServerTest, SecondOpenFailures) {
  // The route's first open passed, then the file went away or changed: the file
  // server answers in plain text. Driven directly, as a second look sees it.
  FileServer files(root_.string());
  // This context is never run. Serve is an ordinary call that has filled in the response when it
  // returns, and the Context merely needs an executor.
  asio::io_context io;
  Request req;
  req.method_string("GET");
  req.version(11);
  Context ctx(req, "/gone", "", "h", "", io.get_executor());
  files.Serve(ctx, "/gone");
  EXPECT_EQ(ctx.Response().committedStatus, 404);
  // Through the route a missing file gives a 404 with an empty body; this text is the file
  // server's own answer.
  EXPECT_EQ(ctx.Response().body, "404 page not found\n");
  EXPECT_EQ(ctx.ResponseHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ctx.ResponseHeader().Get("Content-Type"), "text/plain; charset=utf-8");

  // Root can open anything, so permission failures only show for others.
  if (geteuid() != 0) {
    writeFile(root_ / "locked.txt", "x");
    // Takes the read permission from the owner too, so the open is refused although this process
    // created the file.
    fs::permissions(root_ / "locked.txt", fs::perms::none);
    Context locked(req, "/locked.txt", "", "h", "", io.get_executor());
    files.Serve(locked, "/locked.txt");
    EXPECT_EQ(locked.Response().committedStatus, 403);
    EXPECT_EQ(locked.Response().body, "403 Forbidden\n");
  }
}

TEST_F(FileServerTest, SpecialFilesAreNotServed) {
  ASSERT_EQ(mkfifo((root_ / "pipe").c_str(), 0644), 0);
  // Nothing writes to this FIFO, so a plain open for reading would wait without end and the test
  // would hang here rather than fail.
  Answer a = request("GET", "/terrain/tilesterrain/pipe");  // must not block on the FIFO
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");
}

TEST(FileServerMissingRoot, EveryRequestIsAnEmpty404) {
  auto server = Server::New();
  // Registering a route for a root that doesn't exist must succeed; the lack shows only when
  // requests arrive.
  terrain::RegisterTerrainRoute(*server, "/terrain/tilesterrain", "/nonexistent/tileproxy/tiles/tilesterrain");
  for (const char* target : {"/terrain/tilesterrain/", "/terrain/tilesterrain/0/0/0.terrain",
                             "/terrain/tilesterrain/index.html"}) {
    asio::io_context io;
    Request req;
    req.method_string("GET");
    req.target(target);
    req.version(11);
    auto t = ParseTarget(target);
    Context ctx(req, t->path, t->rawQuery, "h", "", io.get_executor());
    asio::co_spawn(io, server->Dispatch(ctx), asio::detached);
    io.run();
    EXPECT_EQ(ctx.Response().committedStatus, 404) << target;
    EXPECT_TRUE(ctx.Response().body.empty()) << target;
    // An empty header set shows that the route itself answered, since the file server's own 404
    // carries a Content-Type and nosniff.
    EXPECT_TRUE(ctx.Response().header.Empty()) << target;
  }
}

TEST(FileServerMapPath, StaysBelowTheRoot) {
  // The mapping works on text alone, so none of these directories need to exist. Empty and "."
  // segments vanish, and ".." removes the segment before it or does nothing at the root:
  // /a/b/../../../c drops b, then a, then has nothing left to drop, and ends as c below the root.
  // Only a segment that is exactly ".." counts, so "..." and "..a" remain names. A path containing
  // a NUL is refused, as is a name of 5000 characters.
  struct Case {
    const char* root;
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"./tiles/tilesterrain", "/", "./tiles/tilesterrain"},
      {"./tiles/tilesterrain", "", "./tiles/tilesterrain"},
      {"./tiles/tilesterrain/", "/a", "./tiles/tilesterrain/a"},
      {"./tiles/tilesterrain", "/0/0/0.terrain", "./tiles/tilesterrain/0/0/0.terrain"},
      {"./tiles/tilesterrain", "0/1", "./tiles/tilesterrain/0/1"},
      {"./tiles/tilesterrain", "//a///b//", "./tiles/tilesterrain/a/b"},
      {"./tiles/tilesterrain", "/./a/./b/.", "./tiles/tilesterrain/a/b"},
      {"./tiles/tilesterrain", "/..", "./tiles/tilesterrain"},
      {"./tiles/tilesterrain", "/../../../etc/passwd", "./tiles/tilesterrain/etc/passwd"},
      {"./tiles/tilesterrain", "/a/b/../../../c", "./tiles/tilesterrain/c"},
      {"./tiles/tilesterrain", "/a/../b", "./tiles/tilesterrain/b"},
      {"./tiles/tilesterrain", "/...", "./tiles/tilesterrain/..."},
      {"./tiles/tilesterrain", "/..a/b..", "./tiles/tilesterrain/..a/b.."},
      {"./tiles/tilesterrain", std::string("/a\0b", 4), std::nullopt},
      {"./tiles/tilesterrain", "/" + std::string(5000, 'a'), std::nullopt},
      {"/", "/../x", "/x"},
      {"/", "/", "/"},
      {"", "/a", "./a"},
  };
  for (const auto& c : cases) {
    // Shortens the URL in the trace, as one of them is over 5000 characters long.
    SCOPED_TRACE(std::string(c.root) + " + " + c.url.substr(0, 40));
    FileServer files(c.root);
    MappedPath p;
    bool ok = files.MapPath(c.url, p);
    EXPECT_EQ(ok, c.want.has_value());
    if (ok && c.want) {
      EXPECT_EQ(p.View(), *c.want);
      // The text must end in a NUL right after its length, as C calls that take a path have no
      // other way to know where it stops.
      EXPECT_EQ(p.text[p.length], '\0');
    }
  }
}

}  // namespace
}  // namespace tileproxy::http
