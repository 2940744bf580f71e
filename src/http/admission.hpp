// Newcomers at the ceiling. When no place can be made under the ordinary rules
// (nothing has idled or waited for its head a second), the acceptor still takes
// newcomers into a few descriptors beyond the ceiling and looks at each at once:
// one whose request bytes are already there takes the place of the connection
// that has waited longest for a head, of any age; one with none gets a short
// grace and is closed if nothing comes, or when a newer newcomer needs its slot;
// one with its request waits for a place (it is never closed for another).
// So a queue of silent connections drains at accept speed and a real visitor,
// whose request is normally in its socket buffer by the time it is accepted,
// is served. Everything here runs on the acceptor's thread.
#pragma once
#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "http/asio.hpp"
#include "http/connection_table.hpp"

namespace tileproxy::http {

// Newcomers held beyond the ceiling at once; with the places being made they
// are all the descriptors this costs beyond the ceiling.
inline constexpr size_t kMaxNewcomers = 16;
// How long a newcomer that has sent nothing may wait for its request. One
// whose request is there waits for a place as it would have in the listen
// queue.
inline constexpr std::chrono::milliseconds kSilentGrace(200);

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
  // Every slot holds a newcomer whose request is there: take no more for now
  // (they wait in the listen queue, as before).
  bool Full() const { return waiting_.size() >= kMaxNewcomers && silent_ == 0; }

 private:
  struct Newcomer;
  // >0: request bytes are there; 0: nothing yet; <0: the client is gone.
  static int peek(asio::ip::tcp::socket& socket);
  bool tryAdmit(Newcomer& n);
  void drop(const std::shared_ptr<Newcomer>& n);
  void forget(const std::shared_ptr<Newcomer>& n);
  void evictOne();
  awaitable<void> watch(std::shared_ptr<Newcomer> n);

  asio::io_context& io_;
  ConnectionTable& table_;
  Admit admit_;
  std::list<std::shared_ptr<Newcomer>> waiting_;  // oldest first
  size_t silent_ = 0;                              // of them, those that have sent nothing
};

}  // namespace tileproxy::http
