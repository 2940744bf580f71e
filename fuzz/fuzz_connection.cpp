// libFuzzer target: one connection fed arbitrary bytes through a local socket
// pair, served by a server with the real stages and routes shaped like the
// entry's. Whatever arrives, the process must neither crash nor hang.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/asio.hpp"
#include "http/connection.hpp"
#include "http/mode.hpp"
#include "http/server.hpp"

using namespace tileproxy;

namespace {

const http::Server& server() {
  static std::unique_ptr<http::Server> s = [] {
    http::SetMode(http::Mode::Release);
    auto srv = http::Server::Default();
    srv->GET("/wmts/:provider",
             [](http::Context& ctx) -> awaitable<void> {
               ctx.Header("Content-Type", std::string(ctx.Param("provider")));
               ctx.Write(ctx.Query("x"));
               co_return;
             },
             "fuzz.tile");
    srv->GET("/terrain/tilesterrain/*filepath",
             [](http::Context& ctx) -> awaitable<void> {
               ctx.Status(404);
               co_return;
             },
             "fuzz.terrain");
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io(1);
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  asio::co_spawn(io, http::ServeStream(server(), std::move(a), std::string("127.0.0.1:1")), asio::detached);
  asio::co_spawn(
      io,
      [&b, data, size]() -> awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(b, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
        b.shutdown(asio::socket_base::shutdown_send, ec);
        char buf[4096];
        for (;;) {
          co_await b.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
      },
      asio::detached);
  io.run();
  return 0;
}
