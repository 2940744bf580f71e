// The entry: options, the levelled logger, the server with its stages and
// routes, the port line, then serving until the process ends.
#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ceiling/ceiling.hpp"
#include "ceiling/setting.hpp"
#include "console/console.hpp"
#include "drain/setting.hpp"
#include "drain/stop_signals.hpp"
#include "flags/flag_set.hpp"
#include "front/front.hpp"
#include "stages/cors.hpp"
#include "http/limits.hpp"
#include "http/mode.hpp"
#include "http/server.hpp"
#include "hot/hot_files.hpp"
#include "hot/lease.hpp"
#include "hot/setting.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "metrics/listener.hpp"
#include "options/limit_opt.hpp"
#include "options/log_opt.hpp"
#include "provider/cache_control.hpp"
#include "provider/coalesce.hpp"
#include "provider/fetch.hpp"
#include "provider/refresh.hpp"
#include "provider/socks5_proxy.hpp"
#include "provider/sources.hpp"
#include "provider/tile_ttl.hpp"
#include "provider/upstream_gate.hpp"
#include "settings/ip_address.hpp"
#include "settings/known.hpp"
#include "sys/listen_fds.hpp"
#include "terrain/route.hpp"
#include "upstream/reuse.hpp"

namespace {

// The stop signals are taken by a thread of their own (drain/stop_signals.hpp),
// started before any other thread, so that every later one inherits the blocked set.
void installProcessSignals() {
  // Before any thread starts: held files' lease breaks come to a thread of
  // their own, never to one that would die of them.
  tileproxy::hot::BlockLeaseSignals();
  tileproxy::drain::StartStopSignals();
  // A client that goes away must not kill the server through a write.
  signal(SIGPIPE, SIG_IGN);
  // Every keep-alive client holds a descriptor: allow as many as the system lets us.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// The tile sources' keys, in the table's order.
std::vector<std::string> sourceKeys() {
  std::vector<std::string> keys;
  for (const auto& row : tileproxy::provider::providers()) keys.push_back(row.first);
  return keys;
}

// A setting that can't be used stops start-up: its message, then status 2.
int refuseSetting(const std::string& err) {
  tileproxy::console::Err("tileproxy: " + err + "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tileproxy;
  installProcessSignals();

  flags::FlagSet flagSet(argc > 0 ? argv[0] : "tileproxy");
  uint64_t* port = flagSet.Uint64("port", 21133, "the port on which the server listens");
  options::LogOpt logging = options::NewLogOpt();
  flagSet.Var(logging, "log-level", "level at which logging occurs. One of crit, err, notice, debug");
  options::LimitOpt limit = options::NewLimitOpt();
  flagSet.Var(limit, "cache-limit",
              "the memory size in bytes beyond which resources are not cached. Other memory units can be "
              "specified by suffixing the number with kB, MB, GB or TB");
  flagSet.Parse(argc, argv);

  // A mistyped setting would otherwise be ignored without a word.
  for (const std::string& line : settings::UnknownSettingLines(environ)) console::Err(line);

  // The tile source table takes its settings before anything is served.
  if (auto err = provider::LoadSettings()) return refuseSetting(*err);

  http::ConnectionLimits limits;
  if (auto err = http::LoadConnectionLimits(limits)) return refuseSetting(*err);
  uint64_t hotFiles = 0;
  if (auto err = hot::LoadHotTiles(hotFiles)) return refuseSetting(*err);
  // Held files count against the descriptors kept back from client connections.
  limits.heldFiles = hot::HotBudget(hotFiles, http::DescriptorLimit());
  hot::Enable(limits.heldFiles);
  if (auto err = provider::LoadTileMaxAge()) return refuseSetting(*err);
  if (auto err = provider::coalesce::LoadSetting()) return refuseSetting(*err);
  if (auto err = provider::LoadUpstreamGate()) return refuseSetting(*err);
  if (auto err = provider::LoadTileTTL()) return refuseSetting(*err);
  uint64_t storeMaxSize = 0;
  if (auto err = ceiling::LoadStoreMaxSize(storeMaxSize)) return refuseSetting(*err);
  if (auto err = upstream::LoadReuse()) return refuseSetting(*err);
  if (auto err = provider::LoadSocks5Proxy()) return refuseSetting(*err);

  std::optional<settings::IPAddress> listenAt;
  if (auto err = settings::ReadIPAddress("TILEPROXY_LISTEN_ADDR", listenAt)) return refuseSetting(*err);

  uint64_t drainSeconds = 0;
  if (auto err = drain::LoadDrainTimeout(drainSeconds)) return refuseSetting(*err);
  drain::SetDrainTime(std::chrono::seconds(drainSeconds));
  // A listening socket handed over by the service manager is served on instead of -port.
  int handedOver = -1;
  if (auto err = sys::TakeListeningSocket(handedOver)) return refuseSetting(*err);
  const uint64_t tilePort = handedOver >= 0 ? sys::LocalPort(handedOver) : *port;
  if (handedOver >= 0 && listenAt)
    console::Err("tileproxy: TILEPROXY_LISTEN_ADDR is not used: the service manager handed over the socket to "
                 "listen on, with its own address\n");

  // The metrics port is bound before the port line, so a refusal leaves none.
  std::optional<metrics::ListenAddress> metricsAt;
  if (auto err = metrics::LoadListenAddress(metricsAt)) return refuseSetting(*err);
  std::unique_ptr<metrics::Listener> metricsListener;
  if (metricsAt) {
    std::string err;
    if (metricsAt->port == tilePort)
      err = std::string(metrics::kMetricsAddrEnv) + " must not use the tile port " + std::to_string(tilePort);
    else
      metricsListener = metrics::Listener::Open(*metricsAt, err);
    if (!metricsListener) return refuseSetting(err);
    metrics::Enable(sourceKeys());
  }

  logging::SetLog(std::make_shared<logging::LineLogger>(2), logging.Priority);

  auto server = front::NewServer();
  server->SetConnectionLimits(limits);
  if (handedOver >= 0) server->UseListeningSocket(handedOver);
  if (metricsListener) server->ObserveRequests(metrics::CountRequest);
  server->Use(http::CorsStage(http::OpenCorsPolicy()));
  server->GET("/wmts/:provider", provider::TileRoute(), "tileproxy::provider::TileHandler");
  terrain::RegisterTerrainRoute(*server, "/terrain/tilesterrain", "./tiles/tilesterrain");

  // From here on request threads only queue their lines; one thread writes them.
  console::StartWriter();
  if (metricsListener) metricsListener->Start([&server] { return server->OpenConnections(); });
  console::Out("Port:: " + std::to_string(*port) + "\n");
  // The store's walk starts now, in the background: its first line comes after the port line.
  if (storeMaxSize) ceiling::Start(storeMaxSize, sourceKeys());
  provider::EnableNotes();
  // Every local address unless one is named (behind a reverse proxy: loopback).
  std::string listenAddr = listenAt ? listenAt->WithPort(*port) : ":" + std::to_string(*port);
  std::string failure = server->Run(listenAddr);
  if (metricsListener) metricsListener->Stop();
  // Serving only ends when listening or accepting failed. That is said in every
  // mode (debug mode has said it already, tagged) and ends the process with
  // status 1, so a supervisor and a test harness see a failure, not a clean stop.
  if (failure.empty()) failure = "serve " + listenAddr + ": serving ended";
  if (!http::IsDebugging()) console::Err(failure + "\n");
  console::StopWriter();
  return 1;
}
