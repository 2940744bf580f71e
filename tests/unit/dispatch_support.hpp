// Test support: one request through Server::Dispatch without sockets, built
// the way the connection builds it, and a scoped run mode.
#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/mode.hpp"
#include "http/server.hpp"
#include "http/url_codec.hpp"

namespace tileproxy::http::testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Exchange {
  asio::io_context io;
  Request req;
  Target target;  // the context's texts, which it only points to
  std::string host, peer;
  std::optional<Context> ctx;
  std::exception_ptr escaped;  // an exception that left Dispatch, if any
};

// Serves method + target with the given request fields (plus "Host: host").
inline std::unique_ptr<Exchange> Serve(const Server& server, std::string_view method, std::string_view target,
                                       const Headers& headers = {}, std::string host = "tiles.example",
                                       std::string peer = "192.0.2.7:40000") {
  auto ex = std::make_unique<Exchange>();
  ex->req.method_string(method);
  ex->req.target(target);
  ex->req.version(11);
  ex->req.insert("Host", host);
  for (const auto& [k, v] : headers) ex->req.insert(k, v);
  ex->target = *ParseTarget(target);
  ex->host = std::move(host);
  ex->peer = std::move(peer);
  ex->ctx.emplace(ex->req, ex->target.path, ex->target.rawQuery, ex->host, ex->peer, ex->io.get_executor());
  asio::co_spawn(ex->io, server.Dispatch(*ex->ctx), [e = ex.get()](std::exception_ptr p) { e->escaped = p; });
  ex->io.run();
  return ex;
}

class ModeScope {
 public:
  explicit ModeScope(Mode m) : old_(GetMode()) { SetMode(m); }
  ~ModeScope() { SetMode(old_); }

 private:
  Mode old_;
};

}  // namespace tileproxy::http::testing_support
