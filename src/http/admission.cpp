#include "http/admission.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tileproxy::http {

using tcp = asio::ip::tcp;

struct Newcomers::Newcomer {
  Newcomer(tcp::socket s, asio::io_context& io, std::chrono::steady_clock::time_point connected)
      : socket(std::move(s)), timer(io), connected(connected) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point connected;  // when the kernel established it
  bool sent = false;  // its request bytes have arrived
};

namespace {

// How long ago the kernel established the connection of a socket that has
// received nothing yet (from TCP_INFO); zero when it can't tell.
std::chrono::milliseconds connectedFor(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return {};
  // For a connection that has received no data, the last receipt is its
  // establishment.
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

int Newcomers::peek(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;  // closed by the client, or reset
}

bool Newcomers::tryAdmit(Newcomer& n) {
  if (!table_.MakeRoomForRequest()) return false;
  admit_(std::move(n.socket));
  return true;
}

void Newcomers::forget(const std::shared_ptr<Newcomer>& n) {
  auto it = std::find(waiting_.begin(), waiting_.end(), n);
  if (it != waiting_.end()) waiting_.erase(it);
}

void Newcomers::Take(tcp::socket socket) {
  int state = peek(socket);
  if (state < 0) return;  // gone already: closing is all there is to do
  auto now = std::chrono::steady_clock::now();
  auto connected = now - (state > 0 ? std::chrono::milliseconds(0) : connectedFor(socket.native_handle()));
  // Silent past its grace (it waited that long in the listen queue): closed now.
  if (state == 0 && now - connected >= kHeadGrace) return;
  auto n = std::make_shared<Newcomer>(std::move(socket), io_, connected);
  n->sent = state > 0;
  if (n->sent && tryAdmit(*n)) return;
  waiting_.push_back(n);
  asio::co_spawn(io_, watch(n), asio::detached);
}

awaitable<void> Newcomers::watch(std::shared_ptr<Newcomer> n) {
  // Looked at again every 10 ms, and one whose request is here, waiting for
  // a place, every millisecond: places come free as fast as the connections
  // at the ceiling pass their grace, and a flood's newcomers are ahead of a
  // visitor in the listen queue. At most kMaxNewcomers of these run at once.
  for (;;) {
    n->timer.expires_after(std::chrono::milliseconds(n->sent ? 1 : 10));
    boost::system::error_code ec;
    co_await n->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    int state = peek(n->socket);
    if (state < 0) break;
    if (state > 0) n->sent = true;
    if (n->sent && tryAdmit(*n)) break;
    if (!n->sent && std::chrono::steady_clock::now() - n->connected >= kHeadGrace) break;
  }
  // An admitted one's socket has moved on; any other closes as n goes, with this frame.
  forget(n);
}

}  // namespace tileproxy::http
