// Newcomers at the ceiling. When no place can be made under the ordinary rules
// (nothing has idled or waited for its head a second), the acceptor still takes
// newcomers into a few descriptors of their own and looks at each at once:
// one whose request bytes are already there takes the place of a connection
// that has waited kHeadGrace for a head (or idled as long); one with none is
// given until kHeadGrace after it connected (as the kernel counts it: time in
// the listen queue counts) for its request, and is closed once that has run
// out, never earlier for another. When every slot is taken the acceptor takes
// no more for now: the rest wait in the listen queue, where their grace runs,
// and are closed at accept speed once it has if they have sent nothing. So a
// flood of silent connections drains as fast as it knocks, and a real
// visitor, whose request comes within its first moments, is served however
// fast the flood knocks. Everything here runs on the acceptor's thread.
#pragma once
#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "http/asio.hpp"
#include "http/connection_table.hpp"

namespace tileproxy::http {

// Newcomers held at once, at most; with the places being made they are all
// the descriptors admission costs beyond the table's own ceiling.
inline constexpr size_t kMaxNewcomers = 16;

class Newcomers {
 public:
  using Admit = std::function<void(asio::ip::tcp::socket)>;
  Newcomers(asio::io_context& io, ConnectionTable& table, Admit admit)
      : io_(io), table_(table), admit_(std::move(admit)) {}
  Newcomers(const Newcomers&) = delete;
  Newcomers& operator=(const Newcomers&) = delete;

  // A connection just accepted on this object's io_context while the ceiling is reached.
  void Take(asio::ip::tcp::socket socket);
  size_t Waiting() const { return waiting_.size(); }
  // Every slot is taken: take no more for now (they wait in the listen queue).
  bool Full() const { return waiting_.size() >= kMaxNewcomers; }

 private:
  struct Newcomer;
  // >0: request bytes are there; 0: nothing yet; <0: the client is gone.
  static int peek(asio::ip::tcp::socket& socket);
  bool tryAdmit(Newcomer& n);
  void forget(const std::shared_ptr<Newcomer>& n);
  awaitable<void> watch(std::shared_ptr<Newcomer> n);

  asio::io_context& io_;
  ConnectionTable& table_;
  Admit admit_;
  std::list<std::shared_ptr<Newcomer>> waiting_;  // oldest first
};

}  // namespace tileproxy::http
