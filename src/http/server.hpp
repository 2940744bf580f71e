// The HTTP server: stages, routes, dispatch of one request (route chain,
// trailing-slash redirect, not-found answer) and serving on ":port".
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "http/limits.hpp"
#include "http/router.hpp"

namespace tileproxy::http {

class Server {
 public:
  // A server with no stages.
  static std::unique_ptr<Server> New();
  // A server with the request log stage (standard output) and the panic
  // recovery stage (standard error), with the two creation warnings in debug mode.
  static std::unique_ptr<Server> Default();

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
  // error's text (also printed on standard error in debug mode).
  std::string Run(std::string_view addr);

  // Answers one parsed request into ctx (used by the connection and by tests).
  awaitable<void> Dispatch(Context& ctx) const;

 private:
  Server() = default;
  awaitable<void> notFound(Context& ctx) const;
  void redirectTrailingSlash(Context& ctx) const;

  ConnectionLimits limits_;
  Chain stages_;
  Chain unmatched_;
  Router router_;
};

}  // namespace tileproxy::http
