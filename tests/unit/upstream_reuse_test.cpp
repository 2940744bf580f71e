// The reuse setting, and the client keeping connections under it, against a
// loopback server that keeps them too: how many stay idle and for how long,
// what a fetch that asks for a fresh connection gets, and what an error answer
// costs its connection.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"
#include "upstream/client.hpp"
#include "upstream/reuse.hpp"

namespace tileproxy::upstream {
namespace {

using namespace std::chrono_literals;

TEST(UpstreamReuse, ReadsTheSetting) {
  struct Case {
    const char* text;
    Reuse want;
  };
  for (const Case& c : {Case{nullptr, Reuse::Off}, Case{"", Reuse::Off}, Case{"off", Reuse::Off},
                        Case{"keepalive", Reuse::KeepAlive}, Case{"http2", Reuse::Http2}}) {
    Reuse got = Reuse::Http2;
    EXPECT_EQ(ParseReuse(c.text, got), std::nullopt) << (c.text ? c.text : "unset");
    EXPECT_EQ(got, c.want) << (c.text ? c.text : "unset");
  }
  for (const char* bad : {"on", "Off", "keep-alive", "h2", "http2 ", "0"}) {
    Reuse got = Reuse::KeepAlive;
    EXPECT_EQ(ParseReuse(bad, got),
              "TILEPROXY_UPSTREAM_REUSE must be off, keepalive or http2, not \"" + std::string(bad) + "\"");
    EXPECT_EQ(got, Reuse::KeepAlive) << bad;
  }
}

// Serves any number of requests on each connection, every answer after
// `delay`, and counts the connections it has open.
class KeepingServer {
 public:
  using Answer = std::function<std::string(const std::string& head)>;

  KeepingServer(Answer answer, std::chrono::milliseconds delay = 0ms) : answer_(std::move(answer)), delay_(delay) {
    fd_ = testing_support::ListenOnLoopback(port_);
    accepter_ = std::thread([this] { accept(); });
  }

  ~KeepingServer() {
    stop_ = true;
    accepter_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int Accepted() const { return accepted_; }
  int Open() const { return open_; }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

  // Waits until Open() is n, or a deadline has passed.
  bool WaitOpen(int n, std::chrono::seconds deadline = 10s) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (open_ != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  void accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      ++open_;
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) == 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;  // the client closed it
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      {
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      std::this_thread::sleep_for(delay_);
      std::string out = answer_(head);
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(c);
    --open_;
  }

  Answer answer_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, open_{0};
  std::thread accepter_;
  std::vector<std::thread> connections_;  // accepter's own until it is joined
  std::mutex mu_;
  std::vector<std::string> heads_;
};

std::string answer(int status, size_t bodySize) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" +
         std::string(bodySize, 't');
}

// The policy for one test, and off again after it.
struct PolicyScope {
  explicit PolicyScope(ReusePolicy p) { SetPolicy(p); }
  ~PolicyScope() { SetPolicy(ReusePolicy{}); }
};

Request kept(std::string url) {
  Request r;
  r.url = std::move(url);
  r.closeAfterResponse = false;
  r.bodyOnlyFor200 = true;
  return r;
}

// Runs the fetches at once, each on an event loop of its own.
std::vector<Result> fetchAll(const std::vector<Request>& reqs) {
  std::vector<Result> out(reqs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < reqs.size(); ++i) {
    threads.emplace_back([&, i] {
      asio::io_context ioc;
      asio::co_spawn(
          ioc, [&]() -> awaitable<void> { out[i] = co_await Fetch(reqs[i]); }, asio::detached);
      ioc.run();
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

Result fetchOne(Request req) { return fetchAll({std::move(req)}).at(0); }

TEST(UpstreamReuse, KeepsAFewIdleConnectionsPerHostForTheIdleTime) {
  PolicyScope scope(ReusePolicy{Reuse::KeepAlive, 2, 3s});
  KeepingServer server([](const std::string&) { return answer(200, 3000); }, 300ms);
  // Six fetches at once: six connections, of which two stay once they are done.
  std::vector<Request> burst;
  for (int i = 0; i < 6; ++i) burst.push_back(kept(server.URL("/burst")));
  for (const Result& r : fetchAll(burst)) EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(server.Accepted(), 6);
  // The four beyond the ceiling said their connections would close.
  int closing = 0;
  for (const std::string& head : server.Heads()) closing += head.find("\r\nConnection: close\r\n") != std::string::npos;
  EXPECT_EQ(closing, 4);
  ASSERT_TRUE(server.WaitOpen(2));
  // A later fetch takes one of them; a fetch that asks for a fresh connection gets one, closed after it.
  Result again = fetchOne(kept(server.URL("/again")));
  EXPECT_EQ(again.connectionsOpened, 0u);
  EXPECT_EQ(again.connectionsReused, 1u);
  Request fresh = kept(server.URL("/fresh"));
  fresh.closeAfterResponse = true;
  Result own = fetchOne(fresh);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.connectionsOpened, 1u);
  EXPECT_EQ(server.Accepted(), 7);
  EXPECT_NE(server.Heads().back().find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(server.Heads().at(6).find("Connection"), std::string::npos) << server.Heads().at(6);
  // Past the idle time nothing is left open, with no fetch to notice.
  ASSERT_TRUE(server.WaitOpen(0, 10s));
  Result later = fetchOne(kept(server.URL("/later")));
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.connectionsOpened, 1u);
}

TEST(UpstreamReuse, AShortErrorBodyIsReadToKeepItsConnection) {
  PolicyScope scope(ReusePolicy{Reuse::KeepAlive, 2, 30s});
  KeepingServer server([](const std::string& head) {
    if (head.find("GET /short ") == 0) return answer(404, 500);
    if (head.find("GET /long ") == 0) return answer(503, 200000);
    return answer(200, 3000);
  });
  for (const char* path : {"/short", "/tile", "/short", "/tile"}) {
    Result r = fetchOne(kept(server.URL(path)));
    EXPECT_EQ(r.status, std::string(path) == "/short" ? 404 : 200) << path;
    EXPECT_TRUE(r.error.empty()) << path << ": " << r.error;
    EXPECT_EQ(r.body.size(), std::string(path) == "/short" ? 0u : 3000u) << path;
  }
  EXPECT_EQ(server.Accepted(), 1);
  // A long one is not worth it: the connection goes, the next fetch makes another.
  Result big = fetchOne(kept(server.URL("/long")));
  EXPECT_EQ(big.status, 503);
  EXPECT_TRUE(big.body.empty());
  EXPECT_EQ(fetchOne(kept(server.URL("/tile"))).status, 200);
  EXPECT_EQ(server.Accepted(), 2);
}

}  // namespace
}  // namespace tileproxy::upstream
