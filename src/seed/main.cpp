// tileproxy-seed: fills a running tileproxy's store for a region and zoom range
// (or a tile list) by asking the server for every tile, with a progress display
// and a summary. Exit status 0 when every tile ended 200 or 404, 1 otherwise,
// 2 for a bad command line.
#include <csignal>
#include <curl/curl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/console.hpp"
#include "seed/config.hpp"
#include "seed/fetch_loop.hpp"
#include "seed/plan.hpp"
#include "seed/progress.hpp"
#include "seed/report.hpp"
#include "seed/tile_list.hpp"

namespace {

using namespace tileproxy;
using namespace tileproxy::seed;

volatile std::sig_atomic_t stopRequested = 0;

// The first Ctrl+C ends the run cleanly, with its summary; the handler then
// steps aside, so a second one ends the process at once.
void onStopSignal(int) { stopRequested = 1; }

void installSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

class Events final : public FetchEvents {
 public:
  Events(ProgressDisplay& progress, Tally& tally, NotStored& notStored)
      : progress_(progress), tally_(tally), notStored_(notStored) {}
  void Done(const TileEnd& end) override {
    tally_.Add(end.tile.z, end.status, end.attempts);
    Outcome o = Classify(end.status);
    if (o != Outcome::Stored && o != Outcome::Empty) notStored_.Add(end);
  }
  void Tick() override { progress_.Update(tally_.total, Clock::now()); }
  bool StopRequested() override { return stopRequested != 0; }

 private:
  ProgressDisplay& progress_;
  Tally& tally_;
  NotStored& notStored_;
};

std::string userAgent() {
  return std::string("tileproxy-seed/") + TILEPROXY_VERSION + " libcurl/" + curl_version_info(CURLVERSION_NOW)->version;
}

std::string pacing(const Config& c) {
  char rate[48] = "no rate limit";
  if (c.rate > 0) std::snprintf(rate, sizeof rate, "at most %g tiles/s", c.rate);
  return std::to_string(c.concurrency) + " at a time, " + rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "tileproxy-seed";
  CommandLine cl = ParseCommandLine(program, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (cl.kind != CommandLine::Ok) {
    console::Err((cl.kind == CommandLine::Error ? cl.message + "\n" : "") + cl.usage);
    return 2;
  }
  const Config& c = cl.config;

  Plan plan;
  if (!c.tilesPath.empty()) {
    TileListResult list = ReadTileList(c.tilesPath);
    if (!list.error.empty()) {
      console::Err("tileproxy-seed: " + c.tilesPath + ": " + list.error + "\n");
      return 2;
    }
    plan = Plan::ForList(std::move(list.tiles));
  } else {
    plan = Plan::ForRegion(*c.box, *c.zoom);
  }

  console::Out(PlanText(plan));
  if (c.dryRun) return 0;
  if (plan.Total() > kTileLimit && !c.yes) {
    console::Err("tileproxy-seed: " + std::to_string(plan.Total()) + " tiles is more than " +
                 std::to_string(kTileLimit) +
                 "; check the region and zoom levels (and the upstream's usage policy), then add -yes to go ahead\n");
    return 2;
  }
  if (plan.Total() == 0) return 0;

  installSignals();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  FetchSettings fs;
  fs.server = c.server;
  fs.source = c.source;
  fs.concurrency = c.concurrency;
  fs.rate = c.rate;
  fs.retries = c.retries;
  fs.userAgent = userAgent();

  console::Out("seeding " + c.source + " through " + c.server + ", " + pacing(c) + "\n");
  Clock::time_point start = Clock::now();
  ProgressDisplay progress(1, isatty(1) == 1, plan.Total(), start);
  Tally tally;
  NotStored notStored;
  Events events(progress, tally, notStored);
  Plan::Cursor cursor(plan);
  RunResult r = RunFetches(fs, cursor, events);
  Clock::time_point end = Clock::now();
  progress.Finish(tally.total, end);

  if (r.end == RunEnd::Unreachable) {
    console::Err("tileproxy-seed: the server at " + c.server +
                 (r.everAnswered ? " stopped answering (" : " can't be reached (") + r.error +
                 "); is tileproxy running there?\n");
  }
  console::Out(SummaryText(plan, tally, notStored, r.end, std::chrono::duration<double>(end - start).count()));
  curl_global_cleanup();
  bool allKept = r.end == RunEnd::Complete && tally.total.stored + tally.total.empty == plan.Total();
  return allKept ? 0 : 1;
}
