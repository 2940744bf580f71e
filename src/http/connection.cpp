#include "http/connection.hpp"

#include <optional>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "http/connection_table.hpp"
#include "http/context.hpp"
#include "http/server.hpp"
#include "http/url_codec.hpp"
#include "http/wire.hpp"

namespace tileproxy::http {
namespace {

namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;
constexpr size_t kStreamChunk = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

std::string peerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

int statusForParseError(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::bad_transfer_encoding) return 501;
  return 400;
}

bool connectionGone(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe;
}

// What a send that had a deadline gave: a connection ended meanwhile (for the
// deadline, or to make room) counts as aborted, whatever the operation said.
boost::system::error_code sendOutcome(WatchedConnection& watch, boost::system::error_code ec) {
  watch.NoDeadline();
  return !ec && watch.Ended() ? asio::error::operation_aborted : ec;
}

// Waits until the socket can take more bytes; a client that reads nothing for
// the send limit loses its connection.
template <typename Socket>
awaitable<boost::system::error_code> writable(Socket& socket, WatchedConnection& watch) {
  boost::system::error_code ec;
  watch.Within(watch.Limits().header);
  co_await socket.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  co_return sendOutcome(watch, ec);
}

// The head, then `length` bytes of the file from span.offset, sent by the
// kernel straight from the file: no body byte passes through user space.
// MSG_MORE keeps the head back until the first file bytes join it, so a small
// tile leaves in one segment train. A file that ends before `length` breaks
// the promised Content-Length: the caller then closes the connection.
template <typename Socket>
awaitable<boost::system::error_code> sendHeadAndFile(Socket& socket, std::string_view head, FileSpan span,
                                                       uint64_t length, WatchedConnection& watch) {
  boost::system::error_code ec;
  const int out = socket.native_handle();
  while (!head.empty()) {
    ssize_t n = ::send(out, head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n >= 0) {
      head.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return boost::system::error_code(errno, boost::system::system_category());
    if ((ec = co_await writable(socket, watch))) co_return ec;
  }
  off_t offset = static_cast<off_t>(span.offset);
  while (length > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, size_t{1} << 30));
    ssize_t n = ::sendfile(out, span.fd, &offset, chunk);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) co_return asio::error::broken_pipe;  // the file is shorter than announced
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return boost::system::error_code(errno, boost::system::system_category());
    if ((ec = co_await writable(socket, watch))) co_return ec;
  }
  co_return ec;
}

// Reads the next request into parser. A connection's first request and a
// request after an answer begin with a wait for their first bytes: the
// request's head must then be complete within the header limit (counted from
// the connection's start for the first), and a body within the same again.
// Between an answer and the next request the connection idles, at most the
// idle limit, and may be closed to make room for a new client meanwhile.
template <typename Socket>
awaitable<boost::system::error_code> readRequest(Socket& socket, beast::flat_buffer& buffer,
                                                 bhttp::request_parser<bhttp::string_body>& parser,
                                                 WatchedConnection& watch, bool first) {
  boost::system::error_code ec;
  const ConnectionLimits& limits = watch.Limits();
  if (buffer.size() == 0) {
    if (first) {
      watch.Within(limits.header);
      watch.AwaitHead();  // admission hook: waiting for a head since the start
    } else {
      watch.Idle(limits.idle);
    }
    size_t n = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadChunk)),
                                               asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    watch.Busy();
    if (ec || watch.Ended()) co_return ec ? ec : asio::error::operation_aborted;
    if (!first) {
      watch.Within(limits.header);
      watch.AwaitHead();  // admission hook: waiting for a head since its first byte
    }
  } else if (!first) {
    watch.Within(limits.header);  // a pipelined request: its head is (partly) here already
    watch.AwaitHead();
  }
  co_await bhttp::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  watch.HeadComplete();  // admission hook: no longer a candidate to make room
  if (!ec && !watch.Ended() && !parser.is_done()) {
    watch.Within(limits.header);
    co_await bhttp::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  }
  watch.NoDeadline();
  if (watch.Ended()) co_return asio::error::operation_aborted;
  co_return ec;
}

template <typename Socket, typename Buffers>
awaitable<boost::system::error_code> sendAll(Socket& socket, const Buffers& buffers, WatchedConnection& watch) {
  boost::system::error_code ec;
  watch.Within(watch.Limits().header);  // a client that never reads gives up its place
  co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return sendOutcome(watch, ec);
}

// The answer for input the parser can't take; the connection closes after it.
template <typename Socket>
awaitable<void> refuse(const Server& server, Socket& socket, int status, WatchedConnection& watch) {
  std::string body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  std::string answer = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  boost::system::error_code ec = co_await sendAll(socket, asio::buffer(answer), watch);
  if (auto observe = server.Observer()) observe({}, status, ec ? 0 : body.size());
}

}  // namespace

template <typename Socket>
awaitable<void> ServeStream(const Server& server, Socket socket, std::string peer) {
  boost::system::error_code ec;
  // Our own sends (sendHeadAndFile) must never block the thread; Asio's
  // operations work the same on a non-blocking socket.
  socket.non_blocking(true, ec);
  WatchedConnection watch(socket);  // deadlines and the ceiling, on a serving thread
  beast::flat_buffer buffer;
  std::string head;
  std::vector<char> chunk;

  for (bool first = true;; first = false) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    ec = co_await readRequest(socket, buffer, parser, watch, first);
    if (ec) {
      if (!connectionGone(ec)) co_await refuse(server, socket, statusForParseError(ec), watch);
      break;
    }

    Request& req = parser.get();
    auto te = req.find(bhttp::field::transfer_encoding);
    // Only chunked framing is understood; any other coding can't be undone here.
    if (te != req.end() && !beast::iequals(te->value(), "chunked")) {
      co_await refuse(server, socket, 501, watch);
      break;
    }
    auto target = ParseTarget(std::string_view(req.target().data(), req.target().size()));
    if (!target) {
      co_await refuse(server, socket, 400, watch);
      break;
    }
    std::string host = target->host;
    if (host.empty()) {
      auto it = req.find(bhttp::field::host);
      if (it != req.end()) host = std::string(it->value());
    }

    Context ctx(req, std::move(target->path), std::move(target->rawQuery), std::move(host), peer,
                socket.get_executor());
    bool failed = false;
    try {
      co_await server.Dispatch(ctx);
    } catch (...) {
      // Only reached on a server without a recovery stage.
      failed = true;
    }
    ResponseState& r = ctx.Response();
    if (failed) {
      r.SetStatus(500);
      r.Commit();
    }
    if (r.dropConnection) break;

    HeadOptions opt;
    opt.head = req.method() == bhttp::verb::head;
    opt.http10 = req.version() == 10;
    // An HTTP/1.0 message with Transfer-Encoding has faulty framing: whatever
    // follows it on the connection can't be trusted, so answer and close.
    bool faultyFraming = opt.http10 && te != req.end();
    opt.keepAlive = req.keep_alive() && !failed && !faultyFraming;
    head.clear();
    uint64_t bodyBytes = SerializeHead(r, opt, head);

    FileSpan span;
    if (bodyBytes > 0 && r.stream && r.stream->Span(span)) {
      ec = co_await sendHeadAndFile(socket, head, span, bodyBytes, watch);
    } else if (bodyBytes == 0 || !r.stream) {
      std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                               asio::buffer(r.body.data(), static_cast<size_t>(bodyBytes))};
      ec = co_await sendAll(socket, parts, watch);
    } else {
      // The head goes out together with the first chunk: one send for a small file.
      chunk.resize(static_cast<size_t>(std::min<uint64_t>(bodyBytes, kStreamChunk)));
      uint64_t left = bodyBytes;
      bool headPending = true;
      while (!ec && left > 0) {
        ssize_t n = r.stream->Read(chunk.data(), static_cast<size_t>(std::min<uint64_t>(left, chunk.size())));
        if (n <= 0) {
          ec = asio::error::broken_pipe;  // the source failed: the length promised can't be kept
          break;
        }
        left -= static_cast<uint64_t>(n);
        std::array<asio::const_buffer, 2> parts{asio::buffer(head, headPending ? head.size() : 0),
                                                 asio::buffer(chunk.data(), static_cast<size_t>(n))};
        headPending = false;
        ec = co_await sendAll(socket, parts, watch);
      }
    }
    if (auto observe = server.Observer()) observe(ctx.RoutePattern(), StatusSent(r), ec ? 0 : bodyBytes);
    if (ec || !opt.keepAlive) break;
    // Keep idle connections small: drop a large body buffer before waiting.
    if (head.capacity() > 16 * 1024) std::string().swap(head);
    if (chunk.capacity() > 16 * 1024) std::vector<char>().swap(chunk);
  }
  socket.shutdown(Socket::shutdown_send, ec);
  socket.close(ec);
}

template awaitable<void> ServeStream(const Server&, tcp::socket, std::string);
template awaitable<void> ServeStream(const Server&, asio::local::stream_protocol::socket, std::string);

awaitable<void> ServeConnection(const Server& server, tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer = peerText(socket);
  co_await ServeStream(server, std::move(socket), std::move(peer));
}

}  // namespace tileproxy::http
