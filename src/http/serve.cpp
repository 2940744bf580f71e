// Server::Run: the listener, one io_context per core, and the accept loop.
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <thread>
#include <vector>

#include "drain/drain.hpp"
#include "http/admission.hpp"
#include "http/connection.hpp"
#include "http/connection_table.hpp"
#include "http/mode.hpp"
#include "http/server.hpp"
#include "sys/cpus.hpp"
#include "sys/descriptor_table.hpp"
#include "text/ascii.hpp"

namespace tileproxy::http {
namespace {

using tcp = asio::ip::tcp;

constexpr int kAcceptBatch = 64;

// Failures after which accepting can go on once the system has breath again.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

// Error texts are lower-case phrases: "address already in use", not the C library's "Address ...".
std::string reasonOf(const boost::system::error_code& ec) {
  return text::LowerFirst(ec.message());
}

std::string listenError(std::string_view addr, std::string_view what, const boost::system::error_code& ec) {
  return "listen tcp " + std::string(addr) + ": " + std::string(what) + ": " + reasonOf(ec);
}

// At the ceiling, once a new client is waiting: takes it at once when room
// can be made (the table closes a connection that idles or has sent no whole
// head for a while), else hands it to the newcomers beyond the ceiling, and
// pauses accepting only when there is none to take. True when it took none
// the ordinary way (the caller checks again).
awaitable<bool> waitForRoom(ConnectionTable& table, tcp::acceptor& acceptor, asio::steady_timer& pause,
                            Newcomers& newcomers) {
  if (table.Open() < table.Ceiling()) co_return false;
  boost::system::error_code ec;
  co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (table.MakeRoom()) co_return false;
  if (!newcomers.Full()) {
    tcp::socket newcomer = acceptor.accept(ec);  // the acceptor's own thread holds it meanwhile
    if (!ec) {
      newcomers.Take(std::move(newcomer));
      co_return true;
    }
  }
  pause.expires_after(std::chrono::milliseconds(10));
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return true;
}

// Binds addr (":8080", "127.0.0.1:8080", "[::1]:8080") and listens: "" or the failure's text.
std::string listenOn(std::string_view addr, tcp::acceptor& acceptor) {
  size_t colon = addr.rfind(':');
  std::string_view hostPart = colon == std::string_view::npos ? std::string_view() : addr.substr(0, colon);
  std::string_view portPart = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
  unsigned long port = 0;
  auto [end, perr] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), port);
  if (perr != std::errc() || end != portPart.data() + portPart.size() || port > 65535 || portPart.empty())
    return "listen tcp: address " + std::string(portPart) + ": invalid port";
  if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']')
    hostPart = hostPart.substr(1, hostPart.size() - 2);

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (hostPart.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 here: all IPv4 addresses then
      acceptor.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acceptor.open(endpoint.protocol(), ec);
    }
  } else {
    auto address = asio::ip::make_address(std::string(hostPart), ec);
    if (ec) return "listen tcp " + std::string(addr) + ": lookup " + std::string(hostPart) + ": " + reasonOf(ec);
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return listenError(addr, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(addr, "listen", ec);
  return {};
}

// Takes a listening socket handed over by the service manager: "" or the failure's text.
std::string adopt(int fd, tcp::acceptor& acceptor) {
  sockaddr_storage at{};
  socklen_t len = sizeof at;
  boost::system::error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  else
    acceptor.assign(at.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  return ec ? "listen on the handed-over socket (descriptor " + std::to_string(fd) + "): " + reasonOf(ec) : "";
}

}  // namespace

std::string Server::Run(std::string_view addr) {
  DebugPrint("Listening and serving HTTP on " + std::string(addr));

  // One I/O thread per CPU this process may use (affinity, cgroup quota), not per core of the machine.
  unsigned threads = sys::UsableCPUs();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& main = *contexts[0];

  tcp::acceptor acceptor(main);
  std::string failure = handedOver_ >= 0 ? adopt(handedOver_, acceptor) : listenOn(addr, acceptor);
  if (!failure.empty()) {
    DebugPrintError(failure);
    return failure;
  }

  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);  // the batch after each accept must never wait
  // Room for every descriptor the ceiling may use, now rather than under the
  // first burst of clients (see the header): an optimisation only, so a
  // failure changes nothing else.
  sys::ReserveDescriptorTable(DescriptorLimit());

  // Every I/O thread keeps the deadlines of its own connections; the acceptor
  // keeps their number under the ceiling.
  // The budget is every client socket at once: connections, those being
  // closed to make room (each until it is gone) and newcomers the acceptor is
  // still looking at. Taken out of a budget large enough to spare them, the
  // latter two never eat into the descriptors kept back for files and
  // upstream sockets, however clients knock; a small budget keeps all its
  // places for connections, the few others coming from the reserve.
  const uint64_t budget = ConnectionCeiling(limits_.maxConnections, DescriptorLimit(), limits_.heldFiles);
  constexpr uint64_t admission = kMaxShedding + kMaxNewcomers;
  table_ = std::make_unique<ConnectionTable>(limits_, budget >= 4 * admission ? budget - admission : budget);
  ConnectionTable& table = *table_;
  liveTable_.store(&table, std::memory_order_release);
  std::vector<ConnectionShard*> shards;
  for (auto& c : contexts) shards.push_back(&table.AddShard(*c));
  table.StartSweeps();

  auto stopAll = [&] {
    for (auto& c : contexts) c->stop();
  };

  // The drain stops accepting (a socket of our own is closed, so new clients
  // are refused at once; a handed-over one is only let go, for the service
  // manager and the other instances on it to go on with) and closes the
  // connections idling between requests; it waits while any client
  // connection is open.
  bool accepting = true;  // the main thread's
  drain::Part drainPart(
      drain::Process(),
      [&] {
        asio::post(main, [&] {
          accepting = false;
          boost::system::error_code dec;
          if (handedOver_ >= 0) acceptor.release(dec);
          else acceptor.close(dec);
        });
        table.Drain();
      },
      [&table] { return table.Open() > 0; });

  asio::co_spawn(
      main,
      [&]() -> awaitable<void> {
        size_t next = 0;
        asio::steady_timer pause(main);
        auto start = [&](asio::io_context& io, TcpSocket socket) {
          table.Accepted();
          asio::co_spawn(io, ServeConnection(*this, std::move(socket)), asio::detached);
        };
        // A newcomer taken beyond the ceiling moves to its serving thread once admitted.
        Newcomers newcomers(main, table, [&](tcp::socket socket) {
          asio::io_context& t = *contexts[next];
          next = (next + 1) % contexts.size();
          boost::system::error_code rec;
          auto protocol = socket.local_endpoint(rec).protocol();
          auto fd = socket.release(rec);
          if (rec) return;
          TcpSocket moved(t.get_executor());
          moved.assign(protocol, fd, rec);
          if (rec) {
            ::close(fd);
            return;
          }
          start(t, std::move(moved));
        });
        std::chrono::milliseconds backoff(5);
        while (accepting) {
          if (co_await waitForRoom(table, acceptor, pause, newcomers)) continue;
          asio::io_context& target = *contexts[next];
          next = (next + 1) % contexts.size();
          boost::system::error_code aec;
          TcpSocket socket = co_await acceptor.async_accept(target, asio::redirect_error(asio::use_awaitable, aec));
          if (aec) {
            if (!accepting) break;
            if (temporaryAcceptError(aec)) {
              pause.expires_after(backoff);
              co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, aec));
              backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
              continue;
            }
            failure = "accept tcp " + std::string(addr) + ": " + reasonOf(aec);
            stopAll();
            co_return;
          }
          backoff = std::chrono::milliseconds(5);
          start(target, std::move(socket));
          // Take every other connection already waiting now: one accept per turn
          // of this thread's event loop would leave a burst of new clients in
          // the queue behind all the requests this thread also serves.
          // At the ceiling, places already being made still count as room.
          for (int more = 0; more < kAcceptBatch && !table.Full(); ++more) {
            asio::io_context& t = *contexts[next];
            TcpSocket extra = acceptor.accept(t, aec);
            if (aec) break;  // nothing waiting (or a failure the next async accept meets again)
            next = (next + 1) % contexts.size();
            start(t, std::move(extra));
          }
        }
        // Drained: newcomers already taken are admitted or turned away as
        // usual before this frame, which they use, goes.
        while (newcomers.Waiting() > 0) {
          boost::system::error_code wec;
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, wec));
        }
      },
      asio::detached);

  std::vector<std::thread> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));
  for (size_t i = 1; i < contexts.size(); ++i) {
    workers.emplace_back([&c = *contexts[i], shard = shards[i]] {
      shard->MakeCurrent();
      c.run();
    });
  }
  shards[0]->MakeCurrent();
  main.run();
  stopAll();
  for (auto& w : workers) w.join();
  DebugPrintError(failure);
  return failure;
}

}  // namespace tileproxy::http
