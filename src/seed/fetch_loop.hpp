// Asks a running tileproxy for each tile of a plan: GET <server>/wmts/<source>
// ?x=&y=&z=, over one libcurl multi handle on the calling thread, a bounded
// number at a time, paced to a rate, retrying failures after growing pauses.
// Stops early when asked to, when the server can't be reached or stops
// answering, or when it keeps refusing the source.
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
  std::chrono::milliseconds connectLimit{10000};  // or totalLimit, when that is shorter
  // One whole request. The server bounds its own upstream fetch at about a
  // minute, so the default leaves it time to answer.
  std::chrono::milliseconds totalLimit{90000};
  std::string userAgent;
};

// Requests in a row that end without an answer (timed out, refused, cut off)
// before a run stops: the server is not answering.
constexpr unsigned kMaxSilent = 10;
// Answers 400 in a row before a run stops: the server refuses the source.
constexpr unsigned kMaxBadRequests = 20;

struct TileEnd {
  Tile tile;
  int status = 0;  // the final answer's status; 0: no answer
  unsigned attempts = 1;
  uint64_t bytes = 0;  // the final answer's body
  std::string error;   // without an answer: libcurl's account of why
};

enum class RunEnd { Complete, Interrupted, Unreachable, NotAnswering, SourceRefused };

struct RunResult {
  RunEnd end = RunEnd::Complete;
  std::string error;  // for Unreachable and NotAnswering: libcurl's account of the last try
  bool everAnswered = false;  // whether the server answered any request
};

// The caller's side of a run, called on the calling thread.
class FetchEvents {
 public:
  virtual ~FetchEvents() = default;
  // Around every request, retries included; status 0: no answer.
  virtual void Starting(const Tile&) {}
  virtual void Answered(const Tile&, int /*status*/, uint64_t /*bytes*/) {}
  // A tile's last request has ended.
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
