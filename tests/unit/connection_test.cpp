/*
 * Sends raw HTTP text to the server over a real socket and checks the exact bytes that come back.
 * A scratch file backs a one-route server, a peer thread plays the client while the io_context
 * runs on the test's own thread, and the tests cut the returned string into heads and bodies. The
 * suite runs once over TCP loopback and once over a local socket pair. The scratch file has to
 * outlive the server, whose route holds a reference to it and opens it again for each request.
 */
#include "http/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "static/file_body.hpp"
#include "http/mode.hpp"
#include "http/server.hpp"

using namespace tileproxy;
using namespace tileproxy::http;

namespace {

// A scratch file of `size` bytes (sparse beyond a recognisable head).
struct ScratchFile {
  std::string path;
  explicit ScratchFile(uint64_t size, std::string_view head = "0123456789abcdef") {
    // mkstemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/tileproxy-conn-XXXXXX";
    int fd = ::mkstemp(name);
    path = name;
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  ~ScratchFile() { ::unlink(path.c_str()); }
  file::Fd Open() const { return file::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
};

// A server whose one route answers with `length` bytes of the file from its
// start, however long the file really is.
std::unique_ptr<Server> fileServer(const ScratchFile& f, uint64_t length) {
  SetMode(Mode::Release);
  auto s = Server::New();
  s->GET("/f", [&f, length](Context& ctx) -> awaitable<void> {
    // The length given here, not the file's real size, ends up as Content-Length: 5000 for a file
    // of 1000 bytes in the short-file test.
    ctx.WriteStream(std::make_unique<FileBody>(f.Open(), 0, length));
    co_return;
  }, "test.file");
  return s;
}

// Sends `request` on a fresh connection over TCP loopback (or a local socket
// pair), closes the sending side, and returns every byte the server sent.
std::string exchange(const Server& server, std::string request, bool tcp) {
  asio::io_context io(1);
  int client = -1;
  if (tcp) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket c(io);
    // Connecting before accepting works on a single thread because the acceptor is already
    // listening and the kernel completes the connection in its backlog.
    c.connect(acceptor.local_endpoint());
    TcpSocket s = acceptor.accept(io);
    // release hands over the bare descriptor, so closing it is now the peer thread's job.
    client = c.release();
    asio::co_spawn(io, ServeStream(server, std::move(s), std::string("127.0.0.1:1")), asio::detached);
  } else {
    LocalSocket a(io), b(io);
    asio::local::connect_pair(a, b);
    client = b.release();
    asio::co_spawn(io, ServeStream(server, std::move(a), std::string("127.0.0.1:1")), asio::detached);
  }
  std::string got;
  // The client needs its own thread, as io.run occupies this one; an answer larger than the socket
  // buffers only goes out while somebody reads it.
  std::thread peer([&] {
    EXPECT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::shutdown(client, SHUT_WR);
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(client);
  });
  // Returns once the connection's coroutine has ended and no work is left. The join must come
  // before got is returned, because the peer thread is still appending to it.
  io.run();
  peer.join();
  return got;
}

std::string headOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n") + 4); }

class ConnectionFileBodies : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectionFileBodies, AFileLargerThan64MiBGoesOutWhole) {
  // 73,400,325 bytes; the odd 5 leaves a short tail after the last full mebibyte.
  constexpr uint64_t kSize = (uint64_t{70} << 20) + 5;
  ScratchFile f(kSize);
  auto server = fileServer(f, kSize);
  std::string answer = exchange(*server, "GET /f HTTP/1.1\r\nHost: t\r\n\r\n", GetParam());
  std::string head = headOf(answer);
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos);
  ASSERT_EQ(answer.size() - head.size(), kSize);
  EXPECT_EQ(answer.compare(head.size(), 16, "0123456789abcdef"), 0);
}

TEST_P(ConnectionFileBodies, PipelinedRequestsGetWholeAnswersInTurn) {
  ScratchFile f(3000);
  auto server = fileServer(f, 3000);
  std::string one = "GET /f HTTP/1.1\r\nHost: t\r\n\r\n";
  std::string answer = exchange(*server, one + one + one, GetParam());
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = answer.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << "answer " << i;
    EXPECT_EQ(answer.compare(at, 17, "HTTP/1.1 200 OK\r\n"), 0) << "answer " << i;
    EXPECT_EQ(answer.compare(end + 4, 16, "0123456789abcdef"), 0) << "answer " << i;
    // The next head must start exactly 3000 bytes after this blank line, so a body one byte short
    // or long makes the following comparison fail.
    at = end + 4 + 3000;
  }
  EXPECT_EQ(at, answer.size());
}

TEST_P(ConnectionFileBodies, AFileShorterThanAnnouncedClosesTheConnection) {
  ScratchFile f(1000);
  auto server = fileServer(f, 5000);  // the file shrank after its size was taken
  std::string one = "GET /f HTTP/1.1\r\nHost: t\r\n\r\n";
  // The second request is there to show up as a second answer if the server carried on after the
  // short body.
  std::string answer = exchange(*server, one + one, GetParam());
  std::string head = headOf(answer);
  EXPECT_NE(head.find("Content-Length: 5000\r\n"), std::string::npos);
  // What the file held, then the connection ends: no second answer follows.
  EXPECT_EQ(answer.size(), head.size() + 1000);
}

// What an observer of the server was told; exchange runs the server on the test's thread.
struct Observed {
  std::string pattern;
  int status;
  uint64_t bodyBytes;
  bool operator==(const Observed&) const = default;
};
std::vector<Observed> observed;

TEST_P(ConnectionFileBodies, TheObserverHearsOfEveryAnswerWithItsRouteStatusAndBodyBytes) {
  ScratchFile f(3000);
  auto server = fileServer(f, 3000);
  server->ObserveRequests([](std::string_view pattern, int status, uint64_t bytes) {
    observed.push_back({std::string(pattern), status, bytes});
  });
  // The vector is global and this test runs twice in one process, once per transport, so the first
  // run's entries have to go.
  observed.clear();
  exchange(*server,
           "GET /f HTTP/1.1\r\nHost: t\r\n\r\n"
           "HEAD /f HTTP/1.1\r\nHost: t\r\n\r\n"
           "GET /elsewhere HTTP/1.1\r\nHost: t\r\n\r\n"
           "GET /f HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n",
           GetParam());
  // Only GET /f is registered, so HEAD /f is a 404 with an empty pattern and no body bytes. The
  // last request does name /f, but its unreadable Content-Length gets a 400 before any pattern is
  // reported.
  std::vector<Observed> want = {{"/f", 200, 3000}, {"", 404, 0}, {"", 404, 18}, {"", 400, 15}};
  EXPECT_EQ(observed, want);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionFileBodies, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "tcp" : "local"; });

}  // namespace
