#include "http/admission.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tileproxy::http {

using tcp = asio::ip::tcp;

struct Newcomers::Newcomer {
  Newcomer(tcp::socket s, asio::io_context& io) : socket(std::move(s)), timer(io) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  bool sent = false;  // its request bytes have arrived
};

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
  if (it == waiting_.end()) return;
  if (!n->sent) --silent_;
  waiting_.erase(it);
}

void Newcomers::drop(const std::shared_ptr<Newcomer>& n) {
  forget(n);
  boost::system::error_code ec;
  n->socket.close(ec);
  n->timer.cancel();
}

void Newcomers::evictOne() {
  // Only a newcomer that has sent nothing is closed for another.
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [](auto& n) { return !n->sent; });
  if (it == waiting_.end()) return;
  auto n = *it;
  drop(n);
}

void Newcomers::Take(tcp::socket socket) {
  auto n = std::make_shared<Newcomer>(std::move(socket), io_);
  int state = peek(n->socket);
  if (state < 0) return;  // gone already: closing is all there is to do
  n->sent = state > 0;
  if (n->sent && tryAdmit(*n)) return;
  if (waiting_.size() >= kMaxNewcomers) {
    // All slots are held: the oldest silent one goes, which drains a silent
    // flood at accept speed. (The acceptor takes none while all have sent.)
    if (silent_ == 0) return;
    evictOne();
  }
  if (!n->sent) ++silent_;
  waiting_.push_back(n);
  asio::co_spawn(io_, watch(n), asio::detached);
}

awaitable<void> Newcomers::watch(std::shared_ptr<Newcomer> n) {
  // Looked at again every 10 ms: at most kMaxNewcomers of these run at once.
  for (;;) {
    n->timer.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await n->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!n->socket.is_open()) co_return;  // evicted
    int state = peek(n->socket);
    if (state < 0) {
      drop(n);
      co_return;
    }
    if (state > 0 && !n->sent) {
      n->sent = true;
      --silent_;
    }
    if (n->sent && tryAdmit(*n)) {
      forget(n);
      co_return;
    }
    if (!n->sent && std::chrono::steady_clock::now() - n->since >= kSilentGrace) {
      drop(n);
      co_return;
    }
  }
}

}  // namespace tileproxy::http
