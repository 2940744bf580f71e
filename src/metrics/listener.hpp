// The metrics port: GET and HEAD of /metrics (the Prometheus text format) and
// /healthz (200 "ok", or 503 with a one-line reason while the server is
// unhealthy: see health/health.hpp); anything else 404. It runs on a thread and io_context of its own,
// writes no console lines and shares nothing with the tile port but the counts.
// Few connections at once, each with time limits: a stuck scraper can hold
// nothing the tile port needs. In a drain it goes on accepting, so a health
// check hears 503 "draining", and each answer closes its connection.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/asio.hpp"
#include "metrics/exposition.hpp"
#include "metrics/listen_address.hpp"

namespace tileproxy::http {
class ConnectionTable;
}

namespace tileproxy::metrics {

class Listener {
 public:
  // Binds and listens at `at`; nullptr and the error text when that fails.
  static std::unique_ptr<Listener> Open(const ListenAddress& at, std::string& error);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts serving on a thread of its own; openConnections feeds the gauge of
  // open client connections of the tile port. Call once, after Enable.
  void Start(std::function<uint64_t()> openConnections);
  // Ends the thread; also done by the destructor.
  void Stop();

 private:
  Listener();
  struct Newcomer;
  awaitable<void> acceptLoop();
  bool admit(asio::ip::tcp::socket& socket);
  awaitable<void> grace(std::shared_ptr<Newcomer> n);
  void start(asio::ip::tcp::socket socket);

  // Connections being served, at most 16. Outlives io_: the connections' frames
  // that io_ destroys still leave their places.
  std::unique_ptr<http::ConnectionTable> slots_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::unique_ptr<Exposition> exposition_;
  // Newcomers given a moment for their request at the ceiling, oldest first.
  std::deque<std::weak_ptr<Newcomer>> waiting_;
  std::thread thread_;
};

}  // namespace tileproxy::metrics
