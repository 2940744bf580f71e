// Asks a running tileproxy for each tile of a plan: GET <server>/wmts/<source>
// ?x=&y=&z=, over one libcurl multi handle on the calling thread, a bounded
// number at a time, paced to a rate, retrying failures after growing pauses.
// Stops early when asked to, or when the server itself can't be reached.
#pragma once
#include <chrono>
#include <string>

#include "seed/plan.hpp"

namespace tileproxy::seed {

struct FetchSettings {
  std::string server;  // "http://host:port[/prefix]", no final slash
  std::string source;
  unsigned concurrency = 4;
  double rate = 0;  // requests a second, retries included; 0: no limit
  unsigned retries = 3;
  std::chrono::milliseconds backoff{500};  // before the first retry; doubles for each further one
  std::chrono::milliseconds connectLimit{10000};
  // One whole request. The server bounds its own upstream fetch at about a
  // minute after a 30-second connect, so this leaves it time to answer.
  std::chrono::milliseconds totalLimit{120000};
  std::string userAgent;
};

struct TileEnd {
  Tile tile;
  int status = 0;  // the final answer's status; 0: no answer
  unsigned attempts = 1;
};

enum class RunEnd { Complete, Interrupted, Unreachable };

struct RunResult {
  RunEnd end = RunEnd::Complete;
  std::string error;  // for Unreachable: libcurl's account of the last try
  bool everAnswered = false;  // whether the server answered any request
};

// The caller's side of a run, called on the calling thread.
class FetchEvents {
 public:
  virtual ~FetchEvents() = default;
  virtual void Done(const TileEnd& end) = 0;
  // Between network events, at least every 100 ms.
  virtual void Tick() = 0;
  // Polled as often as Tick: true ends the run at once, requests in flight abandoned.
  virtual bool StopRequested() = 0;
};

// The URL of one tile; the key is percent-encoded where it needs to be.
std::string TileUrl(const std::string& server, const std::string& source, const Tile& t);

// Needs libcurl initialised (curl_global_init) by the program.
RunResult RunFetches(const FetchSettings& settings, Plan::Cursor& cursor, FetchEvents& events);

}  // namespace tileproxy::seed
