// What the server counts for its metrics, counted where it happens. Each
// thread counts into a block of its own (no lock, no cache line shared with
// another thread, no read-modify-write instruction); a scrape sums the blocks.
// Until Enable() is called nothing is counted at all: every call below is one
// test of a flag that never changes while serving.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tileproxy::metrics {

// Label values are a small fixed set each: a raw path or an unknown key never
// becomes one.
enum class Route : uint8_t { Tile, Terrain, Other };
inline constexpr size_t kRoutes = 3;

enum class FetchOutcome : uint8_t { Stored, StoreFailed, ShortBody, StatusPassedOn, NoAnswer, BodyFailed };
inline constexpr size_t kOutcomes = 6;

// The debris reasons: something at a tile's name that is no usable tile.
enum class WriteFailure : uint8_t {
  NoPermission,
  NoSpace,
  Other,
  DebrisEmpty,
  DebrisUnreadable,
  DebrisNotRegular,
  DebrisDanglingSymlink,
  DebrisDirectory,
};
inline constexpr size_t kWriteFailures = 8;
// The reason's label value: "no_permission", "debris_empty", ...
std::string_view WriteFailureName(WriteFailure reason);

// Why a stored tile could not be read (it may be there all the same).
enum class ReadFailure : uint8_t { NoDescriptors, NoMemory, IO, Other };
inline constexpr size_t kReadFailures = 4;
// The reason's label value: "no_descriptors", "no_memory", "io", "other".
std::string_view ReadFailureName(ReadFailure reason);
ReadFailure ReadFailureOf(std::error_code error);

// How a background refresh of a stale tile ended.
enum class RefreshOutcome : uint8_t { Refreshed, Confirmed, Failed };
inline constexpr size_t kRefreshOutcomes = 3;

// Upper bounds of the upstream fetch duration buckets, in seconds (+Inf follows).
inline constexpr std::array<double, 13> kFetchSeconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                         1,     2.5,  5,     10,   30,  60};
inline constexpr size_t kMaxSources = 16;
inline constexpr size_t kStatusCodes = 1000;  // 0..999; a code outside counts as 0

// One layout for a thread's live block (Cell = std::atomic<uint64_t>) and for
// the sum a scrape makes of all blocks (Cell = uint64_t).
template <typename Cell>
struct SourceCountsOf {
  Cell hits{}, misses{};
  Cell outcomes[kOutcomes]{};
  Cell fetchesStarted{}, fetchesEnded{};
  Cell fetchBuckets[kFetchSeconds.size() + 1]{};  // per bucket, not cumulative
  Cell fetchNanoseconds{};
  Cell writeFailures[kWriteFailures]{};
  Cell readFailures[kReadFailures]{};
  Cell coalesced{};                   // answered from another request's fetch
  Cell queuedIn{}, queuedOut{};       // entered and left the queue of the upstream ceiling
  Cell queueTimeouts{};
  Cell staleHits{};                          // stored tiles served past their TTL
  Cell refreshesStarted{};
  Cell refreshOutcomes[kRefreshOutcomes]{};
  Cell removedTiles{}, removedBytes{};       // taken out to keep the store under its ceiling
  Cell connectionsOpened{}, connectionsReused{};  // upstream connections made, requests sent on kept ones
  Cell retries{};                                 // fetches sent again after a kept connection died
};

template <typename Cell>
struct CountsOf {
  Cell requests[kRoutes][kStatusCodes]{};
  Cell bodyBytes[kRoutes]{};
  SourceCountsOf<Cell> sources[kMaxSources];
};

using Counts = CountsOf<uint64_t>;

namespace detail {
extern std::atomic<bool> enabled;
CountsOf<std::atomic<uint64_t>>& Mine();  // the calling thread's block, made on first use
int SourceIndex(std::string_view key);    // -1 for a key that is not a source

// Only the owning thread writes its block: a plain load and store suffice.
inline void add(std::atomic<uint64_t>& cell, uint64_t n = 1) {
  cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline SourceCountsOf<std::atomic<uint64_t>>* source(std::string_view key) {
  int i = SourceIndex(key);
  return i < 0 ? nullptr : &Mine().sources[i];
}
}  // namespace detail

// Turns counting on; sources are the keys the source label may take, in the
// order a scrape shows them (at most kMaxSources). Called once, before serving.
void Enable(std::vector<std::string> sources);
inline bool Enabled() { return detail::enabled.load(std::memory_order_relaxed); }
const std::vector<std::string>& Sources();

// The sum of every thread's block as it is now.
Counts Snapshot();

// The route label of a request by the pattern of the route that answered it
// ("" for none: not found, redirects, preflights, malformed requests).
Route RouteOf(std::string_view routePattern);

// One answered request; body bytes only of an answer sent whole.
inline void CountRequest(std::string_view routePattern, int status, uint64_t bodyBytes) {
  if (!Enabled()) return;
  auto& mine = detail::Mine();
  size_t route = static_cast<size_t>(RouteOf(routePattern));
  detail::add(mine.requests[route][status >= 0 && status < static_cast<int>(kStatusCodes) ? status : 0]);
  if (bodyBytes) detail::add(mine.bodyBytes[route], bodyBytes);
}

inline void StoreHit(std::string_view source) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->hits);
}

inline void StoreMiss(std::string_view source) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->misses);
}

// The why of a failed store write, from the error the store reported.
WriteFailure WriteFailureOf(std::error_code error);

inline void StoreWriteFailed(std::string_view source, WriteFailure reason) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->writeFailures[static_cast<size_t>(reason)]);
}
inline void StoreWriteFailed(std::string_view source, std::error_code error) {
  StoreWriteFailed(source, WriteFailureOf(error));
}

inline void StoreReadFailed(std::string_view source, ReadFailure reason) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->readFailures[static_cast<size_t>(reason)]);
}

// A request answered with the outcome of another request's fetch of its tile.
inline void Coalesced(std::string_view source) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->coalesced);
}

// A fetch that waits for a place under the upstream ceiling: entered and left
// on the waiting request's own thread (the gauge is the difference of the sums).
inline void QueueEntered(std::string_view source) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->queuedIn);
}
inline void QueueLeft(std::string_view source) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->queuedOut);
}
inline void QueueTimedOut(std::string_view source) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->queueTimeouts);
}

// A stale tile served, and the background refresh it may start.
inline void StaleHit(std::string_view source) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->staleHits);
}
inline void RefreshStarted(std::string_view source) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->refreshesStarted);
}
inline void RefreshEnded(std::string_view source, RefreshOutcome outcome) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) detail::add(s->refreshOutcomes[static_cast<size_t>(outcome)]);
}

// A tile removed to keep the store under its ceiling.
inline void TileRemoved(std::string_view source, uint64_t bytes) {
  if (!Enabled()) return;
  if (auto* s = detail::source(source)) {
    detail::add(s->removedTiles);
    detail::add(s->removedBytes, bytes);
  }
}

// The store's size as its ceiling keeps count of it, and the ceiling; shown
// only once a ceiling is set (SetStoreCeiling with more than 0).
void SetStoreCeiling(uint64_t bytes);
void SetStoreBytes(uint64_t bytes);
uint64_t StoreCeiling();
uint64_t StoreBytes();

// One upstream fetch: in flight from construction until Arrived (timed), then
// counted once by its outcome.
class Fetch {
 public:
  explicit Fetch(std::string_view source);
  void Arrived();
  void Ended(FetchOutcome outcome);
  // How it reached the source (the client's account of it).
  void Connections(unsigned opened, unsigned reused, bool retried);

 private:
  int source_ = -1;  // -1: not counted
  std::chrono::steady_clock::time_point start_{};
  bool arrived_ = false;
};

}  // namespace tileproxy::metrics
