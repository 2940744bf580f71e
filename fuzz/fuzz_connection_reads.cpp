// libFuzzer target: the connection's reading held against a parse of the whole
// input at once. The input is a client's bytes and the places where they are
// cut: each piece reaches the server in a read of its own (the next piece is
// sent only once the server has taken the last one), so heads, bodies and
// pipelined requests come split wherever the input says. What every request's
// stages see (method, target, version, fields, path, query, host, body) and
// what its request-log line says must equal what ParseRequestHead and the
// chunked decoder give over the whole input, request by request; the number
// of requests served must match too. A mismatch aborts.
//
// Input layout: byte 0 says how many cuts follow (its low four bits); each cut
// is one byte, the length of the piece before it minus one; the rest is what
// the client sends.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/asio.hpp"
#include "http/connection.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"
#include "http/url_codec.hpp"
#include "http/mode.hpp"
#include "stages/request_log.hpp"

using namespace tileproxy;

namespace {

// What one request looked like to the stages.
struct Seen {
  std::string method, target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string path, query, host, body;
  std::string logTail;  // the request-log line from its status on, latency and time stamp cut out

  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen;
std::vector<std::string> logLines;
std::string answer;  // the start of what the server sent, for the report
std::unique_ptr<http::Server> server;

// The request-log line without what differs between runs: the time stamp
// (before the first " | ") and the latency (the third cell).
std::string stableTail(std::string_view line) {
  size_t a = line.find(" | ");
  if (a == std::string_view::npos) return std::string(line);
  size_t b = line.find(" | ", a + 3);
  if (b == std::string_view::npos) return std::string(line);
  size_t c = line.find(" | ", b + 3);
  if (c == std::string_view::npos) return std::string(line);
  return std::string(line.substr(a, b - a)) + std::string(line.substr(c));
}

Seen record(const http::Context& ctx) {
  Seen s;
  const http::Request& req = ctx.Req();
  s.method = req.method_string();
  s.target = req.target();
  s.version = req.version();
  for (const auto& f : req.fields()) s.fields.emplace_back(f.name, f.value);
  s.path = ctx.Path();
  s.query = ctx.RawQuery();
  s.host = ctx.Host();
  s.body = req.body;
  return s;
}

std::unique_ptr<http::Server> buildServer() {
  http::SetMode(http::Mode::Release);
  auto srv = http::Server::New();
  http::RequestLogOptions log;
  log.output = [](std::string_view line) { logLines.emplace_back(line); };
  srv->Use(http::RequestLogStage(std::move(log)));
  // No routes: every request takes the unmatched chain, which runs the stages.
  srv->Use(http::Stage::Plain([](http::Context& ctx) { seen.push_back(record(ctx)); }));
  return srv;
}

// The requests a server must serve from input, read whole: each head and its
// body in turn, as long as the connection would stay open after it.
std::vector<Seen> expected(std::string_view input) {
  static asio::io_context unused;  // a context wants an executor; nothing runs on it here
  std::vector<Seen> out;
  std::string decoded;
  size_t pos = 0;
  while (pos < input.size()) {
    http::Request req;
    http::ParseResult head = http::ParseRequestHead(input.substr(pos), req.head);
    if (head.status != http::ParseStatus::Done) break;
    pos += head.consumed;
    if (req.head.framing == http::BodyFraming::Length) {
      if (input.size() - pos < req.head.contentLength) break;
      req.body.assign(input.substr(pos, req.head.contentLength));
      pos += req.head.contentLength;
    } else if (req.head.framing == http::BodyFraming::Chunked) {
      http::ChunkedDecoder chunks;
      http::ParseResult r = chunks.Feed(input.substr(pos), req.body);
      if (r.status != http::ParseStatus::Done) break;
      pos += r.consumed;
    }
    auto target = http::ParseTargetView(req.target(), decoded);
    if (!target) break;
    std::string_view host = target->host.empty() ? req.Get("Host") : target->host;
    http::Context ctx(req, target->path, target->rawQuery, host, "127.0.0.1:1", unused.get_executor());
    out.push_back(record(ctx));
    // The line the request log writes for it: the stages run, then the
    // not-found answer sets 404.
    http::LogEntry e;
    e.status = 404;
    e.clientIP = http::ClientIP(ctx);
    e.method = req.method_string();
    e.path = target->path;
    e.rawQuery = target->rawQuery;
    std::vector<http::ErrorEntry> none;
    e.errors = &none;
    std::string line;
    http::AppendLogLine(line, e, false);
    out.back().logTail = stableTail(line);
    bool faultyFraming = req.version() == 10 && req.head.hasTransferEncoding;
    if (!req.head.keepAlive || faultyFraming) break;
  }
  return out;
}

[[noreturn]] void mismatch(const char* what, size_t i, size_t served, size_t wanted) {
  std::fprintf(stderr, "fuzz_connection_reads: request %zu: %s differs from the whole-input parse "
               "(%zu served, %zu expected); the server sent:\n%.*s\n", i, what, served, wanted,
               static_cast<int>(std::min<size_t>(answer.size(), 600)), answer.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server = buildServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cuts = data[0] & 0x0F;
  if (size < 1 + cuts) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < cuts; ++i) pieces.push_back(size_t{data[1 + i]} + 1);
  std::string_view input(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);
  // Everything must fit the socket's buffer, so a write never waits for a
  // server that has stopped reading.
  if (input.size() > 32 * 1024) return 0;

  seen.clear();
  logLines.clear();
  answer.clear();
  asio::io_context io(1);
  http::LocalSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  // A second descriptor of the server's end, to ask how much it has not read yet.
  int watch = ::dup(a.native_handle());
  bool closed = false;
  asio::co_spawn(io, http::ServeStream(*server, std::move(a), std::string("127.0.0.1:1")), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        boost::system::error_code ec;
        size_t at = 0;
        for (size_t i = 0; i <= pieces.size() && at < input.size() && !closed; ++i) {
          size_t n = i < pieces.size() ? std::min(pieces[i], input.size() - at) : input.size() - at;
          co_await asio::async_write(b, asio::buffer(input.data() + at, n), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          at += n;
          // The next piece goes only once the server has read this one.
          for (int spin = 0; spin < 64 && !closed; ++spin) {
            int unread = 0;
            if (::ioctl(watch, FIONREAD, &unread) != 0 || unread == 0) break;
            co_await asio::post(io, asio::use_awaitable);
          }
        }
        b.shutdown(asio::socket_base::shutdown_send, ec);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        boost::system::error_code ec;
        char buf[16384];
        while (!ec) {
          size_t n = co_await b.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (answer.size() < 4096) answer.append(buf, std::min(n, 4096 - answer.size()));
        }
        closed = true;
      },
      asio::detached);
  io.run();
  ::close(watch);

  std::vector<Seen> want = expected(input);
  if (logLines.size() != seen.size())
    mismatch("the number of request-log lines", seen.size(), seen.size(), want.size());
  for (size_t i = 0; i < seen.size(); ++i) seen[i].logTail = stableTail(logLines[i]);
  for (size_t i = 0; i < seen.size() && i < want.size(); ++i) {
    const Seen& got = seen[i];
    const Seen& ref = want[i];
    if (got.method != ref.method) mismatch("the method", i, seen.size(), want.size());
    if (got.target != ref.target) mismatch("the target", i, seen.size(), want.size());
    if (got.version != ref.version) mismatch("the version", i, seen.size(), want.size());
    if (got.fields != ref.fields) mismatch("the fields", i, seen.size(), want.size());
    if (got.path != ref.path || got.query != ref.query) mismatch("the path or query", i, seen.size(), want.size());
    if (got.host != ref.host) mismatch("the host", i, seen.size(), want.size());
    if (got.body != ref.body) mismatch("the body", i, seen.size(), want.size());
    if (got.logTail != ref.logTail) mismatch("the request-log line", i, seen.size(), want.size());
  }
  if (seen.size() != want.size())
    mismatch("the number of requests served", std::min(seen.size(), want.size()), seen.size(), want.size());
  return 0;
}
