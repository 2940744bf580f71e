/*
 * Turns the per-thread counts into the text a Prometheus scrape reads. A scrape takes one summed
 * snapshot, adds to the registry's counters what their cells gained since the previous scrape,
 * sets the gauges outright, then collects, sorts and serializes the registry. The previous
 * snapshot is kept beside the registry, and the two must move together, since it alone tells how
 * much has already been handed over. The series of the sources are made once, at construction, so
 * the source list must be set before an Exposition exists; less usual status codes and the store
 * ceiling's gauges get theirs when first needed. Nothing here locks, so scrapes must not overlap.
 */
#include "metrics/exposition.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "metrics/counters.hpp"

namespace tileproxy::metrics {
namespace {

// Indexed by the numeric value of Route, so the order must follow the enum: Route::Terrain is 1
// and gives "terrain". If kRoutes grew without a name added here, the last entry would be a null
// pointer and break the label built from it.
constexpr const char* kRouteNames[kRoutes] = {"tile", "terrain", "other"};
// In the order of FetchOutcome: outcomes[1] counts StoreFailed and is shown as "store_failed".
// Swapping two names would compile and silently relabel both series.
constexpr const char* kOutcomeNames[kOutcomes] = {"stored",           "store_failed", "short_body",
                                                  "status_passed_on", "no_answer",    "body_failed"};
// In the order of RefreshOutcome, by the same index rule.
constexpr const char* kRefreshNames[kRefreshOutcomes] = {"refreshed", "confirmed", "failed"};
// The statuses each route gives in its usual work, shown at 0 from the start so
// that a rate or an alert on them has a series before the first such answer;
// any other code gets its series when it is first answered.
constexpr std::initializer_list<int> kUsualCodes[kRoutes] = {
    {200, 400, 404, 500, 503},  // tile: stored or fetched; unknown source; no tile; no answer; busy upstream
    {200, 206, 304, 404},       // terrain: a file, a range of it, not modified, none
    {204, 301, 400, 404},       // other: a preflight, a trailing-slash redirect, a malformed request, not found
};

using Counters = prometheus::Family<prometheus::Counter>;
using Gauges = prometheus::Family<prometheus::Gauge>;
using Histograms = prometheus::Family<prometheus::Histogram>;

// Metric is deduced from the builder passed in, so one helper serves counters, gauges and
// histograms. The registry owns the family it registers; the reference returned is good for as
// long as the registry lives.
template <typename Metric>
prometheus::Family<Metric>& family(prometheus::detail::Builder<Metric> builder, prometheus::Registry& registry,
                                   const char* name, const char* help) {
  return builder.Name(name).Help(help).Register(registry);
}

// Adds what a cell gained since the last scrape to its counter.
void advance(prometheus::Counter& counter, uint64_t now, uint64_t& last) {
  // A Prometheus counter can be increased but not set, hence the difference: with last at 5 and
  // now at 8 it gains 3. The test also keeps the unsigned subtraction from wrapping round to a
  // huge number.
  if (now > last) counter.Increment(static_cast<double>(now - last));
  // Without this the next scrape would add the same gain a second time.
  last = now;
}

}  // namespace

// Member order matters here: members are initialized from top to bottom, so the registry must come
// before the families registered in it, and the families before the gauges taken from them.
struct Exposition::Families {
  prometheus::Registry registry;
  Counters& requests = family(prometheus::BuildCounter(), registry, "tileproxy_http_requests_total",
                              "Client requests answered, by route (tile, terrain, other) and status code.");
  Counters& bodyBytes = family(prometheus::BuildCounter(), registry, "tileproxy_http_response_body_bytes_total",
                               "Body bytes of the answers sent whole to clients, by route.");
  Counters& hits = family(prometheus::BuildCounter(), registry, "tileproxy_store_hits_total",
                          "Tile requests answered from the disk store, by source.");
  Counters& misses = family(prometheus::BuildCounter(), registry, "tileproxy_store_misses_total",
                            "Tile requests the disk store had no tile for, by source.");
  Counters& fetches = family(prometheus::BuildCounter(), registry, "tileproxy_upstream_fetches_total",
                             "Upstream tile fetches by source and outcome: stored, store_failed (passed on, not kept), "
                             "short_body (under 1024 bytes, 404), status_passed_on (not 200), no_answer, body_failed.");
  // The buckets are counted in the threads' blocks, not here; copy() hands over their gains in
  // bulk.
  Histograms& fetchSeconds = family(prometheus::BuildHistogram(), registry, "tileproxy_upstream_fetch_duration_seconds",
                                    "Time from sending an upstream request to having its whole answer, by source.");
  Counters& writeFailures =
      family(prometheus::BuildCounter(), registry, "tileproxy_store_write_failures_total",
             "Fetched tiles the disk store could not keep, by source and reason (no_permission, no_space, "
             "other), and debris met at a tile's name (debris_empty, debris_unreadable, debris_not_regular, "
             "debris_dangling_symlink: replaced by the fetched tile; debris_directory: left, the tile not kept).");
  Counters& readFailures =
      family(prometheus::BuildCounter(), registry, "tileproxy_store_read_failures_total",
             "Stored-tile lookups that failed for want of descriptors, memory or a working disk rather than for "
             "the tile (answered 503, never fetched again), by source and reason (no_descriptors, no_memory, io, "
             "other).");
  Counters& coalesced = family(prometheus::BuildCounter(), registry, "tileproxy_upstream_coalesced_total",
                               "Tile requests answered with the outcome of another request's fetch of the same tile, "
                               "by source.");
  // Has no cell of its own: copy() derives it from the two running totals queuedIn and queuedOut.
  Gauges& queued = family(prometheus::BuildGauge(), registry, "tileproxy_upstream_queued",
                          "Upstream fetches waiting for a place under the per-source ceiling, by source.");
  Counters& queueTimeouts = family(prometheus::BuildCounter(), registry, "tileproxy_upstream_queue_timeouts_total",
                                   "Upstream fetches that waited for a place under the ceiling until the queue "
                                   "timeout (answered 503), by source.");
  Counters& opened = family(prometheus::BuildCounter(), registry, "tileproxy_upstream_connections_opened_total",
                            "Connections made to upstream sources (through the SOCKS5 proxy or directly), by source.");
  Counters& reused = family(prometheus::BuildCounter(), registry, "tileproxy_upstream_connections_reused_total",
                            "Upstream requests sent over a connection kept from an earlier fetch "
                            "(TILEPROXY_UPSTREAM_REUSE), by source.");
  Counters& retries = family(prometheus::BuildCounter(), registry, "tileproxy_upstream_retries_total",
                             "Upstream fetches sent once more on a fresh connection after a kept one had closed "
                             "before answering, by source.");
  // One series without a source label, the sum over all sources.
  Gauges& inFlight = family(prometheus::BuildGauge(), registry, "tileproxy_upstream_fetches_in_flight",
                            "Upstream tile fetches waiting for their answer.");
  Gauges& connections = family(prometheus::BuildGauge(), registry, "tileproxy_client_connections",
                               "Open client connections on the tile port.");
  Counters& staleHits = family(prometheus::BuildCounter(), registry, "tileproxy_store_stale_hits_total",
                               "With TILEPROXY_TILE_TTL: stored tiles served older than the TTL, by source.");
  Counters& refreshesStarted =
      family(prometheus::BuildCounter(), registry, "tileproxy_tile_refreshes_started_total",
             "With TILEPROXY_TILE_TTL: background refreshes of stale tiles started, by source.");
  Counters& refreshes = family(prometheus::BuildCounter(), registry, "tileproxy_tile_refreshes_total",
                               "Background refreshes ended, by source and outcome: refreshed (200, the tile "
                               "replaced), confirmed (304, the tile kept and fresh again), failed (the tile kept).");
  Counters& removedTiles = family(prometheus::BuildCounter(), registry, "tileproxy_store_removed_tiles_total",
                                  "With TILEPROXY_STORE_MAX_SIZE: least recently used tiles removed, by source.");
  Counters& removedBytes = family(prometheus::BuildCounter(), registry, "tileproxy_store_removed_bytes_total",
                                  "With TILEPROXY_STORE_MAX_SIZE: bytes of the tiles removed, by source.");

  // The series of every source exist from the start at 0, so that a rate or
  // an alert sees the first failure as a change.
  struct SourceSeries {
    // The pointers here and below are not owned: the families hold the metrics, and no series is
    // ever removed, so they stay good as long as the registry.
    prometheus::Counter* hits;
    prometheus::Counter* misses;
    prometheus::Counter* outcomes[kOutcomes];
    prometheus::Histogram* seconds;
    // This and the other arrays are indexed by the numeric value of their enum, as are the cells
    // they are fed from.
    prometheus::Counter* writeFailures[kWriteFailures];
    prometheus::Counter* readFailures[kReadFailures];
    prometheus::Counter* coalesced;
    prometheus::Gauge* queued;
    prometheus::Counter* queueTimeouts;
    prometheus::Counter* staleHits;
    prometheus::Counter* refreshesStarted;
    prometheus::Counter* refreshes[kRefreshOutcomes];
    prometheus::Counter* removedTiles;
    prometheus::Counter* removedBytes;
    prometheus::Counter* opened;
    prometheus::Counter* reused;
    prometheus::Counter* retries;
  };
  // Position i belongs to the i-th key of Sources() and is matched with sources[i] of a snapshot,
  // so the order must not change after construction.
  std::vector<SourceSeries> sources;
  prometheus::Counter* bodyBytesOf[kRoutes];
  // Null means that the route has not had this code yet and no series exists for it; requestOf()
  // fills the slot.
  prometheus::Counter* requestsOf[kRoutes][kStatusCodes] = {};
  // An empty label set gives the family's single series, which shows from the first scrape on.
  prometheus::Gauge& inFlightNow = inFlight.Add({});
  prometheus::Gauge& connectionsNow = connections.Add({});
  // Only with a ceiling: a total nobody keeps is not shown as 0.
  prometheus::Gauge* storeBytesNow = nullptr;
  prometheus::Gauge* storeCeilingNow = nullptr;
  // The snapshot as of the last copy(), all zeros at first, so the first scrape also brings in
  // what was counted before this object was made. On the heap because it is large: the request
  // cells alone are 3 * 1000 * 8 = 24000 bytes.
  std::unique_ptr<Counts> last = std::make_unique<Counts>();

  Families() {
    for (size_t r = 0; r < kRoutes; ++r) {
      bodyBytesOf[r] = &bodyBytes.Add({{"route", kRouteNames[r]}});
      // Called only for its side effect: the series is created at 0 and its pointer remembered.
      for (int code : kUsualCodes[r]) requestOf(r, static_cast<size_t>(code));
    }
    // The same bounds the header sizes fetchBuckets by; the histogram adds the +Inf bucket itself,
    // which makes 13 + 1 = 14 on both sides.
    const prometheus::Histogram::BucketBoundaries bounds(kFetchSeconds.begin(), kFetchSeconds.end());
    // Read once: a key added to Sources() later would get no series and its counts would not be
    // shown.
    for (const std::string& key : Sources()) {
      SourceSeries s{};
      s.hits = &hits.Add({{"source", key}});
      s.misses = &misses.Add({{"source", key}});
      for (size_t o = 0; o < kOutcomes; ++o)
        s.outcomes[o] = &fetches.Add({{"source", key}, {"outcome", kOutcomeNames[o]}});
      s.seconds = &fetchSeconds.Add({{"source", key}}, bounds);
      // Walking the numbers 0 to kWriteFailures - 1 and casting them back covers every reason only
      // while the enum's values stay gapless from 0.
      for (size_t w = 0; w < kWriteFailures; ++w)
        s.writeFailures[w] =
            &writeFailures.Add({{"source", key}, {"reason", std::string(WriteFailureName(static_cast<WriteFailure>(w)))}});
      for (size_t r = 0; r < kReadFailures; ++r)
        s.readFailures[r] =
            &readFailures.Add({{"source", key}, {"reason", std::string(ReadFailureName(static_cast<ReadFailure>(r)))}});
      s.coalesced = &coalesced.Add({{"source", key}});
      s.queued = &queued.Add({{"source", key}});
      s.queueTimeouts = &queueTimeouts.Add({{"source", key}});
      s.staleHits = &staleHits.Add({{"source", key}});
      s.refreshesStarted = &refreshesStarted.Add({{"source", key}});
      for (size_t o = 0; o < kRefreshOutcomes; ++o)
        s.refreshes[o] = &refreshes.Add({{"source", key}, {"outcome", kRefreshNames[o]}});
      s.removedTiles = &removedTiles.Add({{"source", key}});
      s.removedBytes = &removedBytes.Add({{"source", key}});
      s.opened = &opened.Add({{"source", key}});
      s.reused = &reused.Add({{"source", key}});
      s.retries = &retries.Add({{"source", key}});
      sources.push_back(s);
    }
  }

  // The counter of a route and code, created on first use. Both arguments index the table
  // unchecked, so code must be below kStatusCodes.
  prometheus::Counter& requestOf(size_t route, size_t code) {
    // A reference to the slot, not a copy of the pointer, so that the assignment below is
    // remembered in the table.
    prometheus::Counter*& c = requestsOf[route][code];
    if (!c) c = &requests.Add({{"route", kRouteNames[route]}, {"code", std::to_string(code)}});
    return *c;
  }

  // Brings the registry up to the snapshot now and leaves last equal to it for the cells handed
  // over. Calling it twice with the same snapshot adds nothing the second time.
  void copy(const Counts& now, uint64_t openConnections) {
    for (size_t r = 0; r < kRoutes; ++r) {
      for (size_t code = 0; code < kStatusCodes; ++code) {
        // More than a shortcut: requestOf() creates what it is asked for, so without this test the
        // first scrape would make a series for all 3000 pairs of route and code.
        if (now.requests[r][code] == last->requests[r][code]) continue;
        advance(requestOf(r, code), now.requests[r][code], last->requests[r][code]);
      }
      advance(*bodyBytesOf[r], now.bodyBytes[r], last->bodyBytes[r]);
    }
    // Totals over all sources for the in-flight gauge: 3 and 2 fetches started, 3 and 1 ended,
    // give 5 - 4 = 1 in flight.
    uint64_t started = 0, ended = 0;
    // Bounded by the configured sources, not kMaxSources: the remaining slots of a snapshot have
    // no series to go to.
    for (size_t i = 0; i < sources.size(); ++i) {
      const SourceCountsOf<uint64_t>& n = now.sources[i];
      SourceCountsOf<uint64_t>& l = last->sources[i];
      SourceSeries& s = sources[i];
      advance(*s.hits, n.hits, l.hits);
      advance(*s.misses, n.misses, l.misses);
      for (size_t o = 0; o < kOutcomes; ++o) advance(*s.outcomes[o], n.outcomes[o], l.outcomes[o]);
      for (size_t w = 0; w < kWriteFailures; ++w) advance(*s.writeFailures[w], n.writeFailures[w], l.writeFailures[w]);
      for (size_t r = 0; r < kReadFailures; ++r) advance(*s.readFailures[r], n.readFailures[r], l.readFailures[r]);
      advance(*s.coalesced, n.coalesced, l.coalesced);
      advance(*s.queueTimeouts, n.queueTimeouts, l.queueTimeouts);
      advance(*s.staleHits, n.staleHits, l.staleHits);
      advance(*s.refreshesStarted, n.refreshesStarted, l.refreshesStarted);
      for (size_t o = 0; o < kRefreshOutcomes; ++o)
        advance(*s.refreshes[o], n.refreshOutcomes[o], l.refreshOutcomes[o]);
      advance(*s.removedTiles, n.removedTiles, l.removedTiles);
      advance(*s.removedBytes, n.removedBytes, l.removedBytes);
      advance(*s.opened, n.connectionsOpened, l.connectionsOpened);
      advance(*s.reused, n.connectionsReused, l.connectionsReused);
      advance(*s.retries, n.retries, l.retries);
      // Read one cell after another while requests queue and leave: never below 0.
      s.queued->Set(n.queuedIn > n.queuedOut ? static_cast<double>(n.queuedIn - n.queuedOut) : 0.0);
      // ObserveMultiple wants exactly one value per bucket, +Inf included, and throws on another
      // size.
      std::vector<double> buckets(kFetchSeconds.size() + 1);
      bool observed = false;
      for (size_t b = 0; b < buckets.size(); ++b) {
        // The gain of this bucket alone, as ObserveMultiple expects; the running "le" totals are
        // made by the library. One new fetch between 0.025 and 0.05 s and one between 0.1 and 0.25
        // s give 1 at index 3 and 1 at index 5.
        buckets[b] = static_cast<double>(n.fetchBuckets[b] - l.fetchBuckets[b]);
        observed = observed || buckets[b] > 0;
        l.fetchBuckets[b] = n.fetchBuckets[b];
      }
      // The histogram's sum is in seconds while the cell holds nanoseconds: a gain of 230000000 is
      // added as 0.23.
      if (observed)
        s.seconds->ObserveMultiple(buckets, static_cast<double>(n.fetchNanoseconds - l.fetchNanoseconds) / 1e9);
      l.fetchNanoseconds = n.fetchNanoseconds;
      started += n.fetchesStarted;
      ended += n.fetchesEnded;
    }
    // The sums are read one cell after another while fetches go on: never below 0.
    inFlightNow.Set(started > ended ? static_cast<double>(started - ended) : 0.0);
    connectionsNow.Set(static_cast<double>(openConnections));
    // A ceiling of 0 means none is set, and then neither gauge is created or touched.
    if (uint64_t ceiling = StoreCeiling()) {
      // Both gauges are made together on the first scrape that sees a ceiling, so testing one
      // pointer is enough, and the families are registered once.
      if (!storeBytesNow) {
        storeBytesNow = &family(prometheus::BuildGauge(), registry, "tileproxy_store_bytes",
                                "With TILEPROXY_STORE_MAX_SIZE: bytes of the stored tiles, as the server counts "
                                "them (from its walk of the store at start and what it stored and removed since).")
                             .Add({});
        storeCeilingNow = &family(prometheus::BuildGauge(), registry, "tileproxy_store_ceiling_bytes",
                                  "TILEPROXY_STORE_MAX_SIZE in bytes.")
                               .Add({});
      }
      storeBytesNow->Set(static_cast<double>(StoreBytes()));
      storeCeilingNow->Set(static_cast<double>(ceiling));
    }
  }
};

// Building Families reads Sources(), so Enable() must have run by now. openConnections is kept and
// called at each scrape, so whatever it refers to must outlive this object.
Exposition::Exposition(std::function<uint64_t()> openConnections)
    : families_(std::make_unique<Families>()), openConnections_(std::move(openConnections)) {}

// Defined here, where Families is a complete type: the unique_ptr cannot delete it from the
// header, which only declares it.
Exposition::~Exposition() = default;

// Copying, collecting and writing happen in one go on the caller's thread. Two overlapping calls
// would both read and write last, and could add the same gain twice.
std::string Exposition::Scrape() {
  families_->copy(Snapshot(), openConnections_ ? openConnections_() : 0);
  // Collect() returns copies of the values, so the sorting below leaves the registry untouched.
  std::vector<prometheus::MetricFamily> collected = families_->registry.Collect();
  // In label order, so that a person reading the page finds a series where expected.
  for (auto& family : collected) {
    // Labels compare pair by pair, name and then value, and a series holds them in name order.
    // "code" thus comes before "route": 200 terrain, 200 tile, 204 other.
    std::sort(family.metric.begin(), family.metric.end(),
              [](const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) { return a.label < b.label; });
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, collected);
  // The move lets str() hand over the stream's buffer instead of copying it where the library has
  // the C++20 overload; out is not used afterwards.
  return std::move(out).str();
}

}  // namespace tileproxy::metrics
