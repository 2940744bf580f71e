// The HTTP server: stages, routes, dispatch of one request (route chain,
// trailing-slash redirect, not-found answer) and serving on ":port".
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "http/limits.hpp"
#include "http/router.hpp"

namespace tileproxy::http {

class ConnectionTable;

class Server {
 public:
  ~Server();

  // A server with no stages (the entry's, with its stages: front/front.hpp).
  static std::unique_ptr<Server> New();

  // Adds a stage for routes registered from now on and for unmatched requests.
  void Use(Stage stage);

  // Registers method + pattern; handlerName is what the debug route line shows.
  void Handle(std::string method, std::string pattern, Stage handler, std::string handlerName);
  void GET(std::string pattern, Stage handler, std::string handlerName) {
    Handle("GET", std::move(pattern), std::move(handler), std::move(handlerName));
  }
  void HEAD(std::string pattern, Stage handler, std::string handlerName) {
    Handle("HEAD", std::move(pattern), std::move(handler), std::move(handlerName));
  }

  // Time limits and the ceiling on client connections for Run (on by default).
  void SetConnectionLimits(const ConnectionLimits& limits) { limits_ = limits; }

  // Serves plain HTTP on addr (":8080", "127.0.0.1:8080") on one thread per
  // core; returns only when listening or accepting fails for good, with the
  // error's text (also printed on standard error in debug mode). Once per
  // server. It takes part in the process's drain (drain/drain.hpp).
  std::string Run(std::string_view addr);

  // Run serves on this listening socket (handed over by a service manager)
  // instead of binding its address. The socket is never closed: the drain
  // only stops accepting from it, for the manager and others sharing it.
  void UseListeningSocket(int fd) { handedOver_ = fd; }

  // Answers one parsed request into ctx (used by tests; the connection uses
  // the two steps below, so that an answer that needs no waiting costs no
  // coroutine frame).
  awaitable<void> Dispatch(Context& ctx) const;
  // How far DispatchNow got: answered, or where DispatchRest goes on.
  enum class Dispatched : uint8_t { Answered, RouteWaits, NotFoundWaits };
  Dispatched DispatchNow(Context& ctx) const;
  awaitable<void> DispatchRest(Context& ctx, Dispatched where) const;

  // Told of every answer a connection sends (its own answers to malformed
  // requests too): the pattern of the route that answered ("" for none), the
  // status sent and the body bytes of an answer sent whole (0 otherwise).
  // None by default; set before Run.
  using RequestObserver = void (*)(std::string_view routePattern, int status, uint64_t bodyBytes);
  void ObserveRequests(RequestObserver observer) { observer_ = observer; }
  RequestObserver Observer() const { return observer_; }

  // Open client connections while Run serves (0 before); from any thread.
  uint64_t OpenConnections() const;

 private:
  Server() = default;
  void finishNotFound(Context& ctx) const;
  void redirectTrailingSlash(Context& ctx) const;

  ConnectionLimits limits_;
  int handedOver_ = -1;
  RequestObserver observer_ = nullptr;
  // Made by Run and kept as long as the server: connections still being torn
  // down, and readers of OpenConnections, may reach it after Run returns.
  std::unique_ptr<ConnectionTable> table_;
  std::atomic<const ConnectionTable*> liveTable_{nullptr};
  Chain stages_;
  Chain unmatched_;
  Router router_;
};

}  // namespace tileproxy::http
