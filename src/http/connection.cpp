#include "http/connection.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "drain/drain.hpp"
#include "http/connection_table.hpp"
#include "http/context.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"
#include "http/spare_blocks.hpp"
#include "http/url_codec.hpp"
#include "http/wire.hpp"

namespace tileproxy::http {
namespace {

using tcp = asio::ip::tcp;

constexpr size_t kStreamChunk = 64 * 1024;

std::string peerText(const TcpSocket& socket) {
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

bool connectionGone(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe;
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
struct HeadAndFile {
  std::string_view head;
  int fd;
  off_t offset;
  uint64_t length;
};

// Sends as much as the socket takes now, without waiting: would_block when it
// is full with bytes left (which `send` goes on with), else the outcome.
boost::system::error_code sendNow(int out, HeadAndFile& s) {
  while (!s.head.empty()) {
    ssize_t n = ::send(out, s.head.data(), s.head.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n >= 0) {
      s.head.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return asio::error::would_block;
    return boost::system::error_code(errno, boost::system::system_category());
  }
  while (s.length > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(s.length, size_t{1} << 30));
    ssize_t n = ::sendfile(out, s.fd, &s.offset, chunk);
    if (n > 0) {
      s.length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return asio::error::broken_pipe;  // the file is shorter than announced
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return asio::error::would_block;
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return {};
}

// The rest of a send the socket could not take at once (a large file, a slow
// reader): only then a coroutine of its own.
template <typename Socket>
awaitable<boost::system::error_code> sendRest(Socket& socket, HeadAndFile s, WatchedConnection& watch) {
  boost::system::error_code ec;
  while ((ec = sendNow(socket.native_handle(), s)) == asio::error::would_block)
    if ((ec = co_await writable(socket, watch))) break;
  co_return ec;
}

// A read buffer's first size: a browser's request head, with room. A
// connection gives its block back whenever it waits with nothing unread (ten
// thousand idle connections hold none) and takes one again when bytes come.
struct ReadBlocks;
using ReadSpares = SpareBlocks<ReadBlocks, 2048, 64>;

// The connection's own read buffer: requests are parsed in place from it.
// None while idle; it grows for a large head or body and shrinks back after.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { drop(); }

  std::string_view Data() const { return {bytes_ + begin_, end_ - begin_}; }
  size_t Size() const { return end_ - begin_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least one more byte at the end (the unread bytes move to the front).
  std::pair<char*, size_t> Space() {
    if (end_ == capacity_) {
      if (begin_ > 0) {
        std::memmove(bytes_, bytes_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        grow(capacity_ ? capacity_ * 2 : kInitial);
      }
    }
    return {bytes_ + end_, capacity_ - end_};
  }
  void Commit(size_t n) { end_ += n; }
  // Between requests: give back what a large request made it grow to.
  void Trim() {
    if (capacity_ > kKeep && Size() <= kInitial) {
      char* small = static_cast<char*>(ReadSpares::Take());
      std::memcpy(small, bytes_ + begin_, Size());
      end_ = Size();
      begin_ = 0;
      drop();
      bytes_ = small;
      capacity_ = kInitial;
    }
  }
  // Before a wait with nothing unread: the storage goes back to the thread.
  void Release() {
    if (Size() != 0) return;
    drop();
    begin_ = end_ = 0;
  }

 private:
  static constexpr size_t kInitial = ReadSpares::kSize;
  static constexpr size_t kKeep = 16 * 1024;
  void grow(size_t capacity) {
    char* bigger = capacity == kInitial ? static_cast<char*>(ReadSpares::Take()) : new char[capacity];
    if (end_ > begin_) std::memcpy(bigger, bytes_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    drop();
    bytes_ = bigger;
    capacity_ = capacity;
  }
  void drop() {
    if (!bytes_) return;
    if (capacity_ == kInitial) ReadSpares::Give(bytes_);
    else delete[] bytes_;
    bytes_ = nullptr;
    capacity_ = 0;
  }
  char* bytes_ = nullptr;
  size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// Takes what the socket has now without waiting: the count, 0 when nothing is
// there yet (ec would_block), or an error (eof when the peer closed).
template <typename Socket>
size_t readNow(Socket& socket, ReadBuffer& buffer, boost::system::error_code& ec) {
  auto [at, room] = buffer.Space();
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), at, room, 0);
    if (n > 0) {
      buffer.Commit(static_cast<size_t>(n));
      ec = {};
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK ? asio::error::would_block
                                                 : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

// Reads more bytes into buffer, waiting for the socket when none are there.
template <typename Socket>
awaitable<boost::system::error_code> readMore(Socket& socket, ReadBuffer& buffer, WatchedConnection& watch) {
  boost::system::error_code ec;
  for (;;) {
    readNow(socket, buffer, ec);
    if (ec != asio::error::would_block) co_return ec;
    co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    if (watch.Ended()) co_return asio::error::operation_aborted;
  }
}

// What reading a request came to: 0 with the request ready, -1 when the
// connection is gone (nothing to answer), or the status to refuse it with.
constexpr int kGone = -1;

// Reads the next request into req. A connection's first request and a
// request after an answer begin with a wait for their first bytes: the
// request's head must then be complete within the header limit (counted from
// the connection's start for the first), and a body within the same again.
// Between an answer and the next request the connection idles, at most the
// idle limit, and may be closed to make room for a new client meanwhile.
// `received`, when given, is how the caller's warm receive ended: the wait for
// the first bytes has begun (or is over) already.
template <typename Socket>
awaitable<int> readRequest(Socket& socket, ReadBuffer& buffer, Request& req, ChunkedDecoder& chunks,
                           WatchedConnection& watch, bool first, const boost::system::error_code* received) {
  boost::system::error_code ec;
  const ConnectionLimits& limits = watch.Limits();
  req.head.Reset();
  req.body.clear();
  if (received || buffer.Size() == 0) {
    bool waited = received != nullptr;
    if (waited) {
      ec = *received;
    } else {
      readNow(socket, buffer, ec);
      if (ec == asio::error::would_block) {
        waited = true;
        if (first) {
          watch.AwaitHeadWithin(limits.header);  // admission hook: waiting for a head since the start
        } else {
          watch.Idle(limits.idle);
          if (drain::Draining()) co_return kGone;  // an idle connection is closed in a drain
        }
      }
    }
    if (waited) {
      // A long wait, in this frame (no coroutine of readMore's per request):
      // an idle connection holds no read buffer.
      while (ec == asio::error::would_block) {
        buffer.Release();
        co_await socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || watch.Ended()) break;
        readNow(socket, buffer, ec);
      }
      watch.Busy();
      if (ec || watch.Ended()) co_return kGone;
      if (!first) {
        watch.AwaitHeadWithin(limits.header);  // admission hook: waiting for a head since its first byte
      }
    } else if (ec) {
      co_return kGone;
    } else {
      watch.AwaitHeadWithin(limits.header);  // the request was there at once: its head is due from now
    }
  } else if (!first) {
    watch.AwaitHeadWithin(limits.header);  // a pipelined request: its head is (partly) here already
  }

  ParseResult head;
  for (;;) {
    head = ParseRequestHead(buffer.Data(), req.head);
    if (head.status != ParseStatus::NeedMore) break;
    if ((ec = co_await readMore(socket, buffer, watch))) break;
  }
  watch.HeadComplete();  // admission hook: no longer a candidate to make room
  if (!ec && head.status == ParseStatus::Done) {
    // Reading the body refills the buffer (from its start, once the head has
    // taken all of it), while the request is still to be served from the
    // head's views: they move out of the way first.
    if (req.head.framing != BodyFraming::None) req.head.MoveTo(req.keptHead);
    buffer.Consume(head.consumed);
    if (req.head.framing != BodyFraming::None) watch.Within(limits.header);
    if (req.head.framing == BodyFraming::Length) {
      uint64_t left = req.head.contentLength;
      while (left > 0) {
        if (buffer.Size() == 0 && (ec = co_await readMore(socket, buffer, watch))) break;
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.Size()));
        req.body.append(buffer.Data().data(), n);
        buffer.Consume(n);
        left -= n;
      }
    } else if (req.head.framing == BodyFraming::Chunked) {
      chunks.Reset();
      for (;;) {
        if (buffer.Size() == 0 && (ec = co_await readMore(socket, buffer, watch))) break;
        ParseResult r = chunks.Feed(buffer.Data(), req.body);
        if (r.status == ParseStatus::Refused) {
          head = r;
          break;
        }
        buffer.Consume(r.consumed);
        if (r.status == ParseStatus::Done) break;
      }
    }
  }
  watch.NoDeadline();
  if (watch.Ended()) co_return kGone;
  if (ec) {
    // A request cut short by the peer's end of sending is a malformed one; a
    // reset or a cancelled read leaves no one to answer.
    co_return ec == asio::error::eof || !connectionGone(ec) ? 400 : kGone;
  }
  co_return head.status == ParseStatus::Refused ? head.refusal : 0;
}

// readRequest after a warm receive that brought bytes, as a plain call: the
// verdict when the request is whole in the buffer with no body to read;
// nothing otherwise, and readRequest (given the same receive) then does it
// all again with the waits it needs: what this did before giving up, it does
// the same way.
std::optional<int> readReceived(ReadBuffer& buffer, Request& req, WatchedConnection& watch) {
  req.head.Reset();
  req.body.clear();
  watch.Busy();
  if (watch.Ended()) return std::nullopt;
  watch.AwaitHeadWithin(watch.Limits().header);  // admission hook: waiting for a head since its first byte
  ParseResult head = ParseRequestHead(buffer.Data(), req.head);
  if (head.status == ParseStatus::NeedMore ||
      (head.status == ParseStatus::Done && req.head.framing != BodyFraming::None))
    return std::nullopt;
  watch.HeadComplete();
  if (head.status == ParseStatus::Done) buffer.Consume(head.consumed);
  watch.NoDeadline();
  if (watch.Ended()) return kGone;
  return head.status == ParseStatus::Refused ? head.refusal : 0;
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

template <typename Socket>
awaitable<void> serve(const Server& server, Socket socket, std::string peer) {
  boost::system::error_code ec;
  // Our own sends (sendNow) must never block the thread; Asio's
  // operations work the same on a non-blocking socket.
  socket.non_blocking(true, ec);
  WatchedConnection watch(socket);  // deadlines and the ceiling, on a serving thread
  ReadBuffer buffer;
  Request req;
  ChunkedDecoder chunks;
  std::string head;
  std::vector<char> chunk;
  std::string decodedPath;

  for (bool first = true;; first = false) {
    int verdict;
    // In a drain, readRequest looks once for a request already sent, and closes.
    if (!first && buffer.Size() == 0 && !drain::Draining() && watch.StartWarm()) {
      // The usual wait, for the next request on a connection just answered,
      // here rather than in a frame of readRequest's: the request mostly
      // comes whole in one receive. Asio's receive tries the socket at once
      // and, finding nothing, waits for it without re-arming its readiness
      // (as a wait would, one system call more per request). It holds the
      // buffer meanwhile; the sweep asks for it back once the connection has
      // idled a while (would_block then: readRequest waits on without one).
      boost::system::error_code received;
      watch.Idle(watch.Limits().idle);
      auto [at, room] = buffer.Space();
      size_t n = co_await socket.async_receive(asio::buffer(at, room),
                                               asio::redirect_error(asio::use_awaitable, received));
      const bool cooled = watch.EndWarm();
      if (!received) buffer.Commit(n);
      else if (cooled && received == asio::error::operation_aborted && !watch.Ended())
        received = asio::error::would_block;
      std::optional<int> quick = received ? std::nullopt : readReceived(buffer, req, watch);
      verdict = quick ? *quick : co_await readRequest(socket, buffer, req, chunks, watch, first, &received);
    } else {
      verdict = co_await readRequest(socket, buffer, req, chunks, watch, first, nullptr);
    }
    if (verdict != 0) {
      if (verdict != kGone) co_await refuse(server, socket, verdict, watch);
      break;
    }

    // The request's texts stay where they are (the buffer, the decoded path)
    // for as long as it is served.
    auto target = ParseTargetView(req.target(), decodedPath);
    if (!target) {
      co_await refuse(server, socket, 400, watch);
      break;
    }
    std::string_view host = target->host.empty() ? req.head.host : target->host;

    Context ctx(req, target->path, target->rawQuery, host, peer, socket.get_executor());
    bool failed = false;
    try {
      Server::Dispatched where = server.DispatchNow(ctx);
      if (where != Server::Dispatched::Answered) co_await server.DispatchRest(ctx, where);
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
    opt.head = req.method_string() == "HEAD";
    opt.http10 = req.version() == 10;
    // An HTTP/1.0 message with Transfer-Encoding has faulty framing: whatever
    // follows it on the connection can't be trusted, so answer and close.
    bool faultyFraming = opt.http10 && req.head.hasTransferEncoding;
    opt.keepAlive = req.head.keepAlive && !failed && !faultyFraming && !drain::Draining();
    head.clear();
    uint64_t bodyBytes = SerializeHead(r, opt, head);

    FileSpan span;
    if (bodyBytes > 0 && r.stream && r.stream->Span(span)) {
      HeadAndFile send{head, span.fd, static_cast<off_t>(span.offset), bodyBytes};
      ec = sendNow(socket.native_handle(), send);
      if (ec == asio::error::would_block) ec = co_await sendRest(socket, send, watch);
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
    if (req.body.capacity() > 16 * 1024) std::string().swap(req.body);
    if (req.keptHead.capacity() > 16 * 1024) std::string().swap(req.keptHead);
    if (decodedPath.capacity() > 16 * 1024) std::string().swap(decodedPath);
    buffer.Trim();
  }
  socket.shutdown(Socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace

template <typename Socket>
awaitable<void> ServeStream(const Server& server, Socket socket, std::string peer) {
  co_await serve(server, std::move(socket), std::move(peer));
}

template awaitable<void> ServeStream(const Server&, TcpSocket, std::string);
template awaitable<void> ServeStream(const Server&, LocalSocket, std::string);

awaitable<void> ServeConnection(const Server& server, TcpSocket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer = peerText(socket);
  co_await serve(server, std::move(socket), std::move(peer));
}

}  // namespace tileproxy::http
