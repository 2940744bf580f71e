// The upstream client against a raw loopback server: what goes on the wire,
// how each ending is told apart, the limits, and where completions resume.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"
#include "upstream/client.hpp"
#include "upstream/proxy_env.hpp"
#include "upstream/url.hpp"

namespace tileproxy::upstream {
namespace {

using namespace std::chrono_literals;

// Answers each connection with what `answer` returns for the request head, then
// closes it. An answer of "hold" keeps the connection open and silent.
class RawServer {
 public:
  using Answer = std::function<std::string(const std::string& head)>;

  explicit RawServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = testing_support::ListenOnLoopback(port_);
    // Started in the body, when every member exists: thread_ is declared before mu_, heads_ and
    // held_, so a start from the initializer list would let run() use them too early.
    thread_ = std::thread([this] { run(); });
  }

  ~RawServer() {
    stop_ = true;
    // The join comes first because held_ has no lock and fd_ is still polled until run() has
    // returned.
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }

  std::string URL(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  // Takes one connection at a time, so answer_ and held_ are touched by this thread alone while it
  // runs, and heads_ is the one list that needs the lock.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits 20 ms at most, so that an idle server soon sees stop_ and the destructor's join can
      // return.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // A head can come in several pieces. A client that closes, or stays quiet for 2 seconds,
      // ends the wait, and what has come so far is passed on as the head, even if empty.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a test that has its response finds the head in
        // Heads().
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      std::string out = answer_(head);
      if (out == "hold") {
        held_.push_back(c);
        continue;
      }
      // send may take only part of a long answer. A client that has gone, as after a body limit,
      // gives an error here instead of SIGPIPE because of MSG_NOSIGNAL.
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<int> held_;
};

// extra goes in as it stands, so each header line in it must end with its own CRLF; the length is
// that of body as sent, which for gzip is the coded size.
std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

Request at(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Runs one fetch to its end on a private io_context.
Result fetchNow(Request req) {
  asio::io_context ioc;
  Result out;
  asio::co_spawn(
      ioc, [&]() -> awaitable<void> { out = co_await Fetch(std::move(req)); }, asio::detached);
  ioc.run();
  return out;
}

TEST(UpstreamClient, SendsTheHeaderSetAsBuiltPlusOnlyItsOwnLines) {
  RawServer server([](const std::string&) { return ok("hello"); });
  Request req;
  req.url = server.URL("/tile?x=1");
  // The empty value must still go out, as a bare "Empty:". libcurl reads a name and colon with
  // nothing after as an order to drop that header, so joining name and value is not enough.
  req.headers = {{"accept", "image/*"}, {"sec-fetch-dest", "image"}, {"X-Mixed-Case", "v"}, {"Empty", ""}};
  Result r = fetchNow(req);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "hello");
  std::string head = server.Heads().at(0);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /tile?x=1 HTTP/1.1");
  for (const char* line : {"\r\naccept: image/*\r\n", "\r\nsec-fetch-dest: image\r\n", "\r\nX-Mixed-Case: v\r\n",
                           "\r\nEmpty:\r\n", "\r\nConnection: close\r\n", "\r\nAccept-Encoding: gzip\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line << " in\n" << head;
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos);
  EXPECT_NE(head.find("\r\nUser-Agent: "), std::string::npos);  // none was given
  EXPECT_EQ(head.find("\r\nAccept: "), std::string::npos);      // "accept" stands for it
  EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos);
}

TEST(UpstreamClient, OwnHostAndEncodingLinesGiveWayToTheSet) {
  RawServer server([](const std::string&) { return ok("x"); });
  Request req;
  req.url = server.URL("/");
  req.headers = {{"Accept-Encoding", "gzip, deflate, br"}, {"Host", "tiles.example"}, {"user-agent", "ua"}};
  ASSERT_EQ(fetchNow(req).status, 200);
  std::string head = server.Heads().at(0);
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip, deflate, br\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: tiles.example\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nuser-agent: ua\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("127.0.0.1"), std::string::npos) << head;
  // find minds case, so the given user-agent line does not match and only a second, built-in one
  // would.
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
  // The line end right after gzip keeps this from matching the longer list that was given.
  EXPECT_EQ(head.find("Accept-Encoding: gzip\r\n"), std::string::npos) << head;
}

TEST(UpstreamClient, DecodesAContentCodingWhateverAskedForIt) {
  static const unsigned char gz[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x33, 0x30, 0x34, 0x32, 0x36, 0x31, 0x35, 0x33,
      0xb7, 0xb0, 0x4c, 0x4c, 0x4a, 0x4e, 0x49, 0x4d, 0x33, 0x18, 0xe5, 0x8f, 0xf2, 0x47, 0xf9, 0xa3, 0xfc, 0x51,
      0xfe, 0x28, 0x7f, 0x94, 0x3f, 0xec, 0xf9, 0x00, 0xa3, 0x38, 0x87, 0xd0, 0x00, 0x08, 0x00, 0x00};
  std::string plain;
  for (int i = 0; i < 128; ++i) plain += "0123456789abcdef";
  RawServer server([](const std::string&) {
    return ok(std::string(reinterpret_cast<const char*>(gz), sizeof gz), "Content-Encoding: gzip\r\n");
  });
  // Decoding must not hang on who asked: first the client's own Accept-Encoding line goes out,
  // then one from the header set.
  for (bool ownSet : {false, true}) {
    Request req;
    req.url = server.URL("/");
    if (ownSet) req.headers = {{"Accept-Encoding", "gzip, deflate, br"}};
    Result r = fetchNow(req);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, plain) << "own set: " << ownSet;
  }
}

TEST(UpstreamClient, TellsTransportErrorsFromBodyFailures) {
  // The line is drawn at the response head. Once a head has come the status stands and a short
  // body is a body failure, whether 100 bytes of 5000 arrived or none; without a valid head there
  // is only a transport error.
  RawServer server([](const std::string& head) -> std::string {
    if (head.find("GET /cut ") == 0)
      return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'x');
    if (head.find("GET /headless ") == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    if (head.find("GET /garbage ") == 0) return "not http at all\r\n\r\n";
    return "";  // closes without a word
  });
  Result cut = fetchNow(at(server.URL("/cut")));
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.BodyFailed());
  EXPECT_EQ(cut.HeaderValue("content-type"), "image/png");

  Result headless = fetchNow(at(server.URL("/headless")));
  EXPECT_EQ(headless.status, 200);
  EXPECT_TRUE(headless.BodyFailed());

  for (const char* path : {"/silent", "/garbage"}) {
    Result r = fetchNow(at(server.URL(path)));
    EXPECT_TRUE(r.TransportError()) << path;
    EXPECT_FALSE(r.error.empty()) << path;
  }

  int closedPort;
  {
    RawServer gone([](const std::string&) { return ""; });
    // Scheme, loopback address and colon take 17 characters, so what is left is the port. The
    // server is gone after this block, and a connection to that port is refused.
    closedPort = std::stoi(gone.URL("").substr(17));
  }
  Result refused = fetchNow(at("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
  EXPECT_TRUE(refused.TransportError());
  EXPECT_FALSE(refused.error.empty());
}

TEST(UpstreamClient, HeaderValuesOfTheFinalResponseOnly) {
  RawServer server([](const std::string& head) -> std::string {
    if (head.find("GET /hop ") == 0)
      return "HTTP/1.1 302 Found\r\nLocation: /end\r\nX-Hop: 1\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
    // Blanks around a value are dropped, the first of a repeated name wins whatever its case, and
    // only the first colon divides name from value. Content is there to show that Content-Type
    // does not match on a shared beginning.
    return ok("tile", "Content-Type:  image/png \r\nX-Dup: first\r\nx-dup: second\r\nX-Colon: a:b\r\n"
                      "Content: short\r\nX-Empty:\r\n");
  });
  Result r = fetchNow(at(server.URL("/hop")));
  ASSERT_EQ(r.status, 200) << r.error;
  // X-Hop and Location came with the redirect alone, so they read as empty here. A missing header
  // and one without a value look the same to the caller.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "image/png"}, {"CONTENT-TYPE", "image/png"}, {"X-Dup", "first"},
      {"X-Colon", "a:b"},            {"Content", "short"},          {"Content-Length", "4"},
      {"X-Empty", ""},               {"X-Hop", ""},                 {"Location", ""},
      {"Missing", ""},               {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(r.HeaderValue(name), want) << name;
}

TEST(UpstreamClient, FollowsNineRedirectsAndFailsOnTheTenth) {
  // "GET /r/" is 7 characters, so atoi starts at the number and stops at the blank after it.
  RawServer server([](const std::string& head) -> std::string {
    // GET /r/<n>: n more redirects to go.
    int n = std::atoi(head.c_str() + 7);
    if (n == 0) return ok("landed");
    return "HTTP/1.1 302 Found\r\nLocation: /r/" + std::to_string(n - 1) + "\r\nContent-Length: 0\r\n\r\n";
  });
  Result nine = fetchNow(at(server.URL("/r/9")));
  EXPECT_EQ(nine.status, 200);
  EXPECT_EQ(nine.body, "landed");
  // /r/9 down to /r/0 is ten requests for nine redirects. From /r/10 the answer to /r/1 would be
  // the tenth redirect, and the fetch fails there.
  EXPECT_EQ(server.Heads().size(), 10u);
  Result ten = fetchNow(at(server.URL("/r/10")));
  EXPECT_TRUE(ten.TransportError());
}

TEST(UpstreamClient, StatusOtherThan200EndsAtTheHeadWhenAsked) {
  // The head promises a body that never comes: waiting for it would take the whole limit.
  RawServer server([](const std::string&) {
    return std::string("HTTP/1.1 503 Busy\r\nContent-Length: 100000\r\nRetry-After: 1\r\n\r\n");
  });
  auto start = std::chrono::steady_clock::now();
  Request req = at(server.URL("/"));
  req.totalLimit = 5000ms;
  req.bodyOnlyFor200 = true;
  Result r = fetchNow(req);
  EXPECT_EQ(r.status, 503);
  // The promised 100000 bytes never arrive, so a fetch that read on past the head would report a
  // body failure.
  EXPECT_FALSE(r.BodyFailed()) << r.error;
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.HeaderValue("Retry-After"), "1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(UpstreamClient, BodyLargerThanTheLimitIsABodyFailure) {
  RawServer server([](const std::string&) { return ok(std::string(10000, 'b')); });
  Request req = at(server.URL("/"));
  req.bodyLimit = 4096;
  Result r = fetchNow(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.BodyFailed());
  // The limit itself is still allowed: 10000 bytes fit in 10000.
  req.bodyLimit = 10000;
  Result fits = fetchNow(req);
  EXPECT_EQ(fits.body.size(), 10000u);
}

TEST(UpstreamClient, HandshakeAndWholeFetchLimits) {
  RawServer silent([](const std::string&) { return std::string("hold"); });
  auto start = std::chrono::steady_clock::now();
  // The server accepts but never answers the handshake, so the 300 ms limit has to end it. The
  // bound of 3 seconds lies below the connect limit of 5, which tells the two apart.
  Request handshake = at(silent.URL("/", "https"));
  handshake.connectLimit = 5000ms;
  handshake.tlsLimit = 300ms;
  Result tls = fetchNow(handshake);
  EXPECT_TRUE(tls.TransportError());
  EXPECT_NE(tls.error.find("tls handshake"), std::string::npos) << tls.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  start = std::chrono::steady_clock::now();
  Request slow = at(silent.URL("/"));
  slow.totalLimit = 400ms;
  Result total = fetchNow(slow);
  EXPECT_TRUE(total.TransportError());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(UpstreamClient, ResumesEachCallerOnItsOwnExecutor) {
  // Echoes the path: for "GET /1-3 HTTP/1.1" it takes 4 characters from offset 4, "/1-3", and puts
  // them at the front of the body, so an answer given to the wrong caller shows.
  RawServer server([](const std::string& head) {
    return ok(head.substr(4, head.find(' ', 4) - 4) + std::string(2000, '.'));
  });
  constexpr int kCallers = 4, kEach = 8;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::atomic<int> wrongThread{0}, wrongBody{0}, done{0};
  for (int c = 0; c < kCallers; ++c) {
    // Held by pointer so that each context keeps its address while the vector grows; running
    // threads and coroutines refer to it.
    contexts.push_back(std::make_unique<asio::io_context>());
    asio::io_context& ioc = *contexts.back();
    for (int i = 0; i < kEach; ++i) {
      asio::co_spawn(
          ioc,
          [&, c, i]() -> awaitable<void> {
            auto before = std::this_thread::get_id();
            std::string path = "/" + std::to_string(c) + "-" + std::to_string(i);
            Request req;
            req.url = server.URL(path);
            Result r = co_await Fetch(std::move(req));
            // One thread runs each context, so a changed id means the coroutine resumed on some
            // other thread, such as one of the fetch threads.
            if (std::this_thread::get_id() != before) ++wrongThread;
            if (r.body.substr(0, path.size()) != path) ++wrongBody;
            ++done;
          },
          asio::detached);
    }
    threads.emplace_back([&ioc] { ioc.run(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kCallers * kEach);
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(wrongBody.load(), 0);
}

// The fetch threads keep their libcurl handles for later fetches: a plain
// fetch after one that set something must see none of it. Sixteen in a row
// give every thread (they take turns, eight at most) its turn at least twice.
TEST(UpstreamClient, AFetchKeepsNothingOfTheOneBefore) {
  RawServer server([](const std::string& head) -> std::string {
    if (head.find("GET /hold ") == 0) return "hold";
    return ok(std::string(5000, 'p'));
  });
  struct Case {
    const char* name;
    std::function<void(Request&)> set;
  };
  const Case cases[] = {
      {"header set", [](Request& r) { r.headers = {{"X-Left-Over", "1"}, {"Host", "elsewhere.example"}}; }},
      {"encoding asked for", [](Request& r) { r.acceptEncoding = "identity"; }},
      {"SOCKS5 proxy", [](Request& r) { r.socks5 = "127.0.0.1:1"; }},
      {"body limit", [](Request& r) { r.bodyLimit = 16; }},
      // Watched limits hook the fetch's socket calls; a later fetch must not call into a freed one.
      {"connect and TLS limits", [](Request& r) { r.connectLimit = 5000ms; r.tlsLimit = 5000ms; }},
      {"whole-fetch limit", [&server](Request& r) { r.url = server.URL("/hold"); r.totalLimit = 50ms; }},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 16; ++i) {
      Request dirty = at(server.URL("/dirty"));
      // Set after the address is filled in, since the hold case replaces it. The result is
      // dropped: some of these fetches are meant to fail, as with 16 bytes allowed for a body of
      // 5000.
      c.set(dirty);
      fetchNow(dirty);
    }
    // Counted after the dirty fetches, because those sent to the SOCKS5 address may never reach
    // this server.
    size_t before = server.Heads().size();
    for (int i = 0; i < 16; ++i) {
      Result r = fetchNow(at(server.URL("/plain")));
      ASSERT_EQ(r.status, 200) << c.name << ": " << r.error;
      EXPECT_EQ(r.body.size(), 5000u) << c.name;
    }
    std::vector<std::string> heads = server.Heads();
    ASSERT_EQ(heads.size(), before + 16) << c.name;
    for (size_t i = before; i < heads.size(); ++i) {
      const std::string& head = heads[i];
      EXPECT_EQ(head.find("X-Left-Over"), std::string::npos) << c.name << "\n" << head;
      EXPECT_NE(head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << c.name << "\n" << head;
      EXPECT_NE(head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << c.name << "\n" << head;
    }
  }
}

TEST(UpstreamURL, HostWithPortAndTextForm) {
  struct Case {
    const char* in;
    const char* host;
    const char* text;
  } cases[] = {
      {"https://a.tile.openstreetmap.org/3/4/5.png", "a.tile.openstreetmap.org",
       "https://a.tile.openstreetmap.org/3/4/5.png"},
      {"http://mirror:8080/vt?x=1&y=2&z=3", "mirror:8080", "http://mirror:8080/vt?x=1&y=2&z=3"},
      {"HTTP://Mirror.Example/vt", "Mirror.Example", "http://Mirror.Example/vt"},
      {"http://[::1]:81/a", "[::1]:81", "http://[::1]:81/a"},
  };
  // host keeps its port, its letter case and any IPv6 brackets, while text differs from the input
  // just in the scheme, where HTTP becomes http.
  for (const auto& c : cases) {
    URL u;
    ASSERT_EQ(ParseURL(c.in, u), std::nullopt) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.text, c.text) << c.in;
  }
  for (const char* bad : {"http:///vt?x=1", "http://", "not a url", "http://host:99999/", "://x"}) {
    URL u;
    auto err = ParseURL(bad, u);
    ASSERT_TRUE(err.has_value()) << bad;
    EXPECT_FALSE(err->empty());
  }
}

TEST(UpstreamProxyEnv, UpperCaseFirstLowerCaseAsFallback) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* n : names) {
    // Copied into a string before unsetenv, which may end the life of what getenv returned.
    if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
    ::unsetenv(n);
  }
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("http_proxy", "http://lower:1", 1);
  ::setenv("https_proxy", "http://secure:2", 1);
  ::setenv("no_proxy", "local.test", 1);
  // HTTP_PROXY is set in both spellings and the upper-case one wins; the other two have only the
  // lower-case form, which is then used.
  ProxyEnv env = ReadProxyEnv();
  EXPECT_EQ(env.http, "http://upper:1");
  EXPECT_EQ(env.https, "http://secure:2");
  EXPECT_EQ(env.noProxy, "local.test");
  EXPECT_EQ(env.ForScheme("https"), "http://secure:2");
  EXPECT_EQ(env.ForScheme("http"), "http://upper:1");
  // All six are cleared before the saved ones go back, so that none set by the test outlives it.
  for (const char* n : names) ::unsetenv(n);
  for (auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);
}

}  // namespace
}  // namespace tileproxy::upstream
