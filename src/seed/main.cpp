// tileproxy-seed: fills a running tileproxy's store for a region and zoom range
// (or a tile list) by asking the server for every tile, with a progress display
// and a summary. Where the server's store is visible it checks that each tile
// answered 200 is there, and with -refresh it replaces stale tiles. Exit status
// 0 when every tile ended stored or 404, 1 otherwise, 2 for a bad command line.
#include <csignal>
#include <curl/curl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "console/console.hpp"
#include "seed/config.hpp"
#include "seed/estimate.hpp"
#include "seed/fetch_loop.hpp"
#include "seed/plan.hpp"
#include "seed/progress.hpp"
#include "seed/report.hpp"
#include "seed/store_check.hpp"
#include "seed/store_view.hpp"
#include "seed/tile_list.hpp"

namespace {

using namespace tileproxy;
using namespace tileproxy::seed;

// The handler may touch nothing but a flag of this type: volatile std::sig_atomic_t is what C++
// lets a signal handler write and normal code read back. Events::StopRequested polls it, so the
// fetch loop ends from ordinary code, where printing and restoring files are allowed.
volatile std::sig_atomic_t stopRequested = 0;

// The first Ctrl+C ends the run cleanly, with its summary; the handler then
// steps aside, so a second one ends the process at once.
void onStopSignal(int) { stopRequested = 1; }

// SA_RESETHAND restores the default action for a signal once it has been delivered, and does so
// per signal: SIGINT followed by SIGTERM still only sets the flag, while SIGINT twice kills the
// process. SIGPIPE is ignored so that writing to a closed pipe or socket fails with EPIPE instead
// of ending the run without its summary.
void installSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Connects the fetch loop to the counters, the store check and the display. The check hears of
// each request before it starts and after it ends, and gives its verdict once per tile, in Done.
// The four references are not owned, so their objects must outlive this one. The callbacks run on
// the thread that called RunFetches, so nothing here is locked.
class Events final : public FetchEvents {
 public:
  Events(ProgressDisplay& progress, Tally& tally, NotStored& notStored, StoreCheck& check)
      : progress_(progress), tally_(tally), notStored_(notStored), check_(check) {}
  void Starting(const Tile& t) override {
    // Set by retries too, so the zoom shown can drop back a level for a moment when a tile of an
    // earlier level is asked for again.
    zoom_ = t.z;
    check_.BeforeRequest(t);
  }
  void Answered(const Tile& t, int status, uint64_t bytes) override { check_.AfterRequest(t, status, bytes); }
  void Done(const TileEnd& end) override {
    // The verdict comes first because the tally and the list of tiles not stored both depend on
    // it: a 200 alone does not say whether the tile was kept. Each finished tile is tallied, but a
    // 404 is an acceptable end and stays off the list.
    Outcome o = check_.Verdict(end.tile, end.status, end.bytes);
    tally_.Add(end.tile.z, o, end.status, end.attempts, end.bytes);
    if (o != Outcome::Stored && o != Outcome::AlreadyStored && o != Outcome::Empty) notStored_.Add(end);
  }
  void Tick() override { progress_.Update(Now(), Clock::now()); }
  bool StopRequested() override { return stopRequested != 0; }
  Progress Now() const { return Progress{tally_.total, zoom_, check_.Checking()}; }

 private:
  ProgressDisplay& progress_;
  Tally& tally_;
  NotStored& notStored_;
  StoreCheck& check_;
  int zoom_ = -1;
};

void warn(const std::string& message) { console::Err("tileproxy-seed: " + message + "\n"); }

// Why the server keeps answering 400, as far as the seeder can tell.
std::string refusedSource(const Config& c) {
  std::string out = "tileproxy-seed: " + std::to_string(kMaxBadRequests) + " requests in a row answered 400: the server at " +
                    c.server + " refuses the source \"" + c.source + "\"";
  if (c.source == "ostrel")
    return out + "; it serves that source only with a mirror host set (TILEPROXY_MIRROR_HOST where it runs)\n";
  return out + "; it is not one of its tile sources (osm, google, google_en, google_nos, tianditu, tianditu_c, "
               "tianditu_v, ostrel)\n";
}

std::string userAgent() {
  return std::string("tileproxy-seed/") + TILEPROXY_VERSION + " libcurl/" + curl_version_info(CURLVERSION_NOW)->version;
}

std::string pacing(const Config& c) {
  // The text holds unless a positive rate overwrites it. %g drops trailing zeros, so 10 reads "at
  // most 10 tiles/s" and 2.5 reads "at most 2.5 tiles/s".
  char rate[48] = "no rate limit";
  if (c.rate > 0) std::snprintf(rate, sizeof rate, "at most %g tiles/s", c.rate);
  return std::to_string(c.concurrency) + " at a time, " + rate;
}

}  // namespace

// Whatever can be refused with status 2 is checked before signals are installed, libcurl is
// started or a request is sent. From there on the run reaches its summary, even when interrupted
// once, and the status is 0 or 1.
int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "tileproxy-seed";
  // With argc 0 both ends of the range are argv, which gives an empty argument list rather than a
  // range that starts past its end.
  CommandLine cl = ParseCommandLine(program, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (cl.kind != CommandLine::Ok) {
    console::Err((cl.kind == CommandLine::Error ? cl.message + "\n" : "") + cl.usage);
    return 2;
  }
  const Config& c = cl.config;

  // A store that doesn't exist yet is fine: the server makes it with its first tile.
  if (struct stat st {}; c.storeGiven && !c.store.empty() && ::stat(c.store.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    warn("-store " + c.store + " is not a directory: give the directory the server keeps its tiles in");
    return 2;
  }
  StoreView store(c.store, c.source);
  if (c.refresh && !store.Visible()) {
    warn("-refresh needs the store, and " + c.store + " is not a directory here: give -store DIR where the " +
         "server's store is");
    return 2;
  }
  // The present time is taken once, so the estimate or the whole run judges every tile's age
  // against the same moment, however long the run takes.
  std::optional<StaleAge> refreshAge;
  if (c.refresh) refreshAge = StaleAge{WallClock::now(), *c.refresh};

  Plan plan;
  if (!c.tilesPath.empty()) {
    TileListResult list = ReadTileList(c.tilesPath);
    if (!list.error.empty()) {
      console::Err("tileproxy-seed: " + c.tilesPath + ": " + list.error + "\n");
      return 2;
    }
    plan = Plan::ForList(std::move(list.tiles));
  } else {
    // Without a tile list both the box and the zoom range must be set by now: dereferencing an
    // empty optional is undefined.
    plan = Plan::ForRegion(*c.box, *c.zoom);
  }

  console::Out(PlanText(plan));
  // Comes before the size limit, so a plan of any size can be estimated without -yes.
  if (c.dryRun) {
    console::Out(EstimateText(EstimateRun(plan, store, refreshAge), plan, store, c.refreshText));
    return 0;
  }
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
  // The connect limit and the first retry pause are not set here and keep the defaults of
  // FetchSettings, 10 s and 500 ms.
  fs.totalLimit = c.timeout;
  fs.userAgent = userAgent();

  if (c.refresh) console::Out("refreshing tiles older than " + c.refreshText + " in " + c.store + "\n");
  console::Out("seeding " + c.source + " through " + c.server + ", " + pacing(c) + "\n");
  Clock::time_point start = Clock::now();
  ProgressDisplay progress(1, isatty(1) == 1, plan.Total(), start);
  Tally tally;
  NotStored notStored;
  StoreCheck check(store, c.storeGiven, refreshAge, warn);
  Events events(progress, tally, notStored, check);
  Plan::Cursor cursor(plan);
  RunResult r = RunFetches(fs, cursor, events);
  // Requests abandoned in flight leave their tiles aside: they go back now.
  check.RestoreAll();
  Clock::time_point end = Clock::now();
  // Must precede the messages below: on a terminal the progress line has no newline yet, and an
  // error would be written onto its end.
  progress.Finish(events.Now(), end);

  if (r.end == RunEnd::Unreachable) {
    console::Err("tileproxy-seed: the server at " + c.server +
                 (r.everAnswered ? " stopped answering (" : " can't be reached (") + r.error +
                 "); is tileproxy running there?\n");
  } else if (r.end == RunEnd::NotAnswering) {
    console::Err("tileproxy-seed: the server at " + c.server + " is not answering: " + std::to_string(kMaxSilent) +
                 " requests in a row got no answer (the last: " + r.error + ")\n");
  } else if (r.end == RunEnd::SourceRefused) {
    console::Err(refusedSource(c));
  }
  std::optional<RefreshSummary> refreshed;
  if (c.refresh) {
    const StoreCheck::Refresh& n = check.Refreshes();
    refreshed = RefreshSummary{c.refreshText, n.stale, n.refreshed, n.kept};
  }
  std::string note = check.UncheckedNote();
  console::Out(SummaryText(plan, tally, notStored, r.end, std::chrono::duration<double>(end - start).count(),
                           check.Checking(), refreshed) +
               (note.empty() ? "" : note + "\n"));
  curl_global_cleanup();
  // The sum catches failed, refused and unstored tiles alike. For 100 tiles, 80 stored, 15 already
  // there and 5 answered 404 add up to 100 and give 0; with one of them failed the sum is 99 and
  // the status 1. An old tile kept after a refresh also gives 1.
  bool allKept = r.end == RunEnd::Complete &&
                 tally.total.stored + tally.total.already + tally.total.empty == plan.Total() &&
                 check.Refreshes().kept == 0;
  return allKept ? 0 : 1;
}
