// libFuzzer target: one client connection fed arbitrary bytes through a local
// socket pair, served by the server the entry builds (request log, recovery,
// CORS, the tile route, the terrain route) over a small stored-tile fixture
// and terrain tree. Misses go upstream and fail at once (see sandbox.hpp).
// Whatever arrives, the process must not crash, hang or panic in a handler,
// and whatever it sends back must begin with a well-formed response head.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "http/asio.hpp"
#include "http/connection.hpp"
#include "stages/cors.hpp"
#include "http/mode.hpp"
#include "stages/recovery.hpp"
#include "stages/request_log.hpp"
#include "http/server.hpp"
#include "provider/fetch.hpp"
#include "provider/sources.hpp"
#include "sandbox.hpp"
#include "terrain/route.hpp"

extern "C" __attribute__((weak)) void __sanitizer_report_error_summary(const char* summary);

using namespace tileproxy;

namespace {

// A panic is recovered by the server, but the real handlers must never raise
// one: report it where libFuzzer shows crashes, and stop.
void panicked(std::string_view report) {
  std::string text = "tileproxy panic in a request:" + std::string(report);
  if (__sanitizer_report_error_summary) __sanitizer_report_error_summary(text.c_str());
  else std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

std::unique_ptr<http::Server> server;

constexpr size_t kKeep = 128 * 1024;

// The answer starts with a complete, well-formed response head (no stray line
// breaks in a field, a status line a client can read).
bool wellFormedHead(std::string_view answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  beast::http::response_parser<beast::http::empty_body> parser;
  parser.header_limit(kKeep);
  boost::system::error_code ec;
  parser.put(asio::buffer(answer.data(), end + 4), ec);
  return parser.is_header_done() && (!ec || ec == beast::http::error::need_more);
}

std::unique_ptr<http::Server> buildServer() {
  http::SetMode(http::Mode::Release);
  provider::Settings settings;
  settings.tiandituToken = "0123456789abcdef0123456789abcdef";
  settings.mirrorHost = "127.0.0.1:9";
  if (auto err = provider::ApplySettings(settings)) {
    std::fprintf(stderr, "settings: %s\n", err->c_str());
    std::abort();
  }
  // The stages of front::NewServer, with the recovery report turned into a crash.
  auto srv = http::Server::New();
  srv->Use(http::RequestLogStage());
  srv->Use(http::RecoveryStage(panicked));
  srv->Use(http::CorsStage(http::OpenCorsPolicy()));
  srv->GET("/wmts/:provider", provider::TileRoute(), "tileproxy::provider::TileHandler");
  terrain::RegisterTerrainRoute(*srv, "/terrain/tilesterrain", "./tiles/tilesterrain");
  return srv;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::EnterSandbox(argc, argv);
  server = buildServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratch here;
  asio::io_context io(1);
  http::LocalSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  asio::co_spawn(io, http::ServeStream(*server, std::move(a), std::string("127.0.0.1:1")), asio::detached);
  // Writing and reading run side by side: a large answer must not wait on the
  // rest of the input, nor the input on the answer.
  asio::co_spawn(
      io,
      [&b, data, size]() -> awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(b, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
        b.shutdown(asio::socket_base::shutdown_send, ec);
      },
      asio::detached);
  std::string answer;
  asio::co_spawn(
      io,
      [&b, &answer]() -> awaitable<void> {
        boost::system::error_code ec;
        char buf[16384];
        for (;;) {
          size_t n = co_await b.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          // The first head is what is checked; the rest is drained.
          if (answer.size() < kKeep) answer.append(buf, n);
        }
      },
      asio::detached);
  io.run();
  if (!answer.empty() && !wellFormedHead(answer)) std::abort();
  return 0;
}
