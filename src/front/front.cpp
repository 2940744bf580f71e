/*
 * Creates a server, prints two debug notices, and attaches its logging and recovery stages before
 * the caller can add any of its own.
 */
#include "front/front.hpp"

#include <string>

#include "http/mode.hpp"
#include "stages/recovery.hpp"
#include "stages/request_log.hpp"

namespace tileproxy::front {

std::unique_ptr<http::Server> NewServer() {
  http::DebugPrint("[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n\n");
  http::DebugPrint(std::string("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n") +
                   " - using env:\texport " + std::string(http::kModeEnv) + "=release\n" +
                   " - using code:\ttileproxy::http::SetMode(tileproxy::http::Mode::Release)\n\n");
  auto server = http::Server::New();
  // Attached ahead of recovery because requests pass the stages in this order; swapping the two
  // calls would reverse it.
  server->Use(http::RequestLogStage());
  server->Use(http::RecoveryStage());
  return server;
}

}  // namespace tileproxy::front
