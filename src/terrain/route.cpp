#include "terrain/route.hpp"

#include <memory>

#include "static/file_server.hpp"

namespace tileproxy::terrain {
namespace {

// Never waits: a plain call, no coroutine frame per request.
void serveTerrain(const http::FileServer& files, http::Context& ctx) {
  // Pending only: any answer that sets its own status replaces it.
  ctx.Status(404);
  std::string_view rest = ctx.Param("filepath");
  file::Opened opened = files.Open(rest);
  if (opened.error != 0) {
    ctx.Status(404);
    ctx.Abort();
    return;
  }
  // The file server goes on with the descriptor this check opened.
  files.Serve(ctx, rest, std::move(opened));
}

}  // namespace

void RegisterTerrainRoute(http::Server& server, std::string prefix, std::string dir) {
  auto files = std::make_shared<const http::FileServer>(std::move(dir));
  http::Stage handler = http::Stage::Plain([files](http::Context& ctx) { serveTerrain(*files, ctx); });
  std::string pattern = prefix + "/*filepath";
  server.GET(pattern, handler, kHandlerName);
  server.HEAD(pattern, handler, kHandlerName);
}

}  // namespace tileproxy::terrain
