/*
 * Keeps event counts in one block of atomics per thread, so counting threads don't contend, and
 * adds the blocks up only when a snapshot is asked for. A thread's first count creates its block
 * and registers it under a mutex; the snapshot walks the same list under that mutex. Per-source
 * counters are addressed by a key's position in a table that is filled without a lock, so Enable()
 * belongs before the threads that count. Fetch carries one fetch from start through arrival to
 * outcome and writes into the block of whichever thread calls it.
 */
#include "metrics/counters.hpp"

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>

namespace tileproxy::metrics {
namespace {

using Block = CountsOf<std::atomic<uint64_t>>;

// A block on cache lines of its own, so that no other thread's counting ever
// touches them.
struct alignas(64) PaddedBlock {
  Block counts;
};

// Every block ever made. A block outlives its thread, so the counts of a
// thread that has ended stay in the sums; threads are few and fixed.
struct Blocks {
  std::mutex mutex;
  // Threads keep raw pointers into these blocks, so entries may be added but not erased or
  // replaced.
  std::deque<std::unique_ptr<PaddedBlock>> all;
};

Blocks& blocks() {
  static Blocks* b = new Blocks;  // never destroyed: threads may count during exit
  return *b;
}

std::vector<std::string>& sourceKeys() {
  static std::vector<std::string> keys;
  return keys;
}

// The keys again as plain views for the lookup each counted tile request
// makes: no guard, no allocation, lengths compared before any byte.
std::string_view keyViews[kMaxSources];
// The views point into the strings sourceKeys() owns: changing that vector without refilling them
// leaves them dangling.
size_t keyCount = 0;

// Adds to what `to` already holds, so the caller starts from zeros. A counter missing here stays
// zero in every snapshot.
void sum(const SourceCountsOf<std::atomic<uint64_t>>& from, SourceCountsOf<uint64_t>& to) {
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  to.hits += get(from.hits);
  to.misses += get(from.misses);
  for (size_t i = 0; i < kOutcomes; ++i) to.outcomes[i] += get(from.outcomes[i]);
  to.fetchesStarted += get(from.fetchesStarted);
  to.fetchesEnded += get(from.fetchesEnded);
  for (size_t i = 0; i < kFetchSeconds.size() + 1; ++i) to.fetchBuckets[i] += get(from.fetchBuckets[i]);
  to.fetchNanoseconds += get(from.fetchNanoseconds);
  for (size_t i = 0; i < kWriteFailures; ++i) to.writeFailures[i] += get(from.writeFailures[i]);
  for (size_t i = 0; i < kReadFailures; ++i) to.readFailures[i] += get(from.readFailures[i]);
  to.coalesced += get(from.coalesced);
  to.queuedIn += get(from.queuedIn);
  to.queuedOut += get(from.queuedOut);
  to.queueTimeouts += get(from.queueTimeouts);
  to.staleHits += get(from.staleHits);
  to.refreshesStarted += get(from.refreshesStarted);
  for (size_t i = 0; i < kRefreshOutcomes; ++i) to.refreshOutcomes[i] += get(from.refreshOutcomes[i]);
  to.removedTiles += get(from.removedTiles);
  to.removedBytes += get(from.removedBytes);
  to.connectionsOpened += get(from.connectionsOpened);
  to.connectionsReused += get(from.connectionsReused);
  to.retries += get(from.retries);
}

// Levels that are set, not added up, so one process-wide value each instead of a share per thread.
std::atomic<uint64_t> storeCeiling{0}, storeBytes{0};

}  // namespace

namespace detail {

std::atomic<bool> enabled{false};

// Only a thread's first call allocates and takes the mutex; later ones just return the cached
// pointer.
Block& Mine() {
  thread_local Block* mine = nullptr;
  if (!mine) {
    auto fresh = std::make_unique<PaddedBlock>();
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    // Taken before the move below, which leaves fresh empty.
    mine = &fresh->counts;
    b.all.push_back(std::move(fresh));
  }
  return *mine;
}

int SourceIndex(std::string_view key) {
  for (size_t i = 0; i < keyCount; ++i) {
    const std::string_view k = keyViews[i];
    if (k.size() != key.size()) continue;
    size_t j = 0;
    while (j < k.size() && k[j] == key[j]) ++j;
    if (j == k.size()) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace detail

void Enable(std::vector<std::string> sources) {
  // Sources beyond the fixed table get no index, so their fetches go uncounted.
  if (sources.size() > kMaxSources) sources.resize(kMaxSources);
  sourceKeys() = std::move(sources);
  keyCount = sourceKeys().size();
  // Viewed only once the strings are in their final place; the flag is raised last, over a
  // complete table.
  for (size_t i = 0; i < keyCount; ++i) keyViews[i] = sourceKeys()[i];
  detail::enabled.store(true);
}

const std::vector<std::string>& Sources() { return sourceKeys(); }

// The mutex holds off new blocks, not counting: threads go on adding meanwhile, so related totals
// can differ by events under way.
Counts Snapshot() {
  Counts total{};
  Blocks& b = blocks();
  std::lock_guard lock(b.mutex);
  for (const auto& block : b.all) {
    const Block& c = block->counts;
    for (size_t r = 0; r < kRoutes; ++r) {
      for (size_t s = 0; s < kStatusCodes; ++s)
        total.requests[r][s] += c.requests[r][s].load(std::memory_order_relaxed);
      total.bodyBytes[r] += c.bodyBytes[r].load(std::memory_order_relaxed);
    }
    for (size_t i = 0; i < kMaxSources; ++i) sum(c.sources[i], total.sources[i]);
  }
  return total;
}

// Takes the registered pattern, e.g. "/wmts/:provider" gives Tile. substr clamps, so a shorter
// pattern simply compares unequal.
Route RouteOf(std::string_view pattern) {
  if (pattern.substr(0, 6) == "/wmts/") return Route::Tile;
  if (pattern.substr(0, 9) == "/terrain/") return Route::Terrain;
  return Route::Other;
}

WriteFailure WriteFailureOf(std::error_code error) {
  // The values below are errno numbers; the same number in another category means something else.
  if (error.category() != std::generic_category() && error.category() != std::system_category())
    return WriteFailure::Other;
  switch (error.value()) {
    case EACCES:
    case EPERM:
    case EROFS:  // a store on a read-only mount is as closed to us as one we may not write
      return WriteFailure::NoPermission;
    case ENOSPC:
    case EDQUOT:
      return WriteFailure::NoSpace;
    default:
      return WriteFailure::Other;
  }
}

std::string_view WriteFailureName(WriteFailure reason) {
  // Indexed by the enumerator's value, so the order must follow the enum.
  static constexpr std::string_view kNames[kWriteFailures] = {
      "no_permission",        "no_space",           "other",           "debris_empty", "debris_unreadable",
      "debris_not_regular",   "debris_dangling_symlink", "debris_directory"};
  size_t i = static_cast<size_t>(reason);
  return i < kWriteFailures ? kNames[i] : "other";
}

ReadFailure ReadFailureOf(std::error_code error) {
  if (error.category() != std::generic_category() && error.category() != std::system_category())
    return ReadFailure::Other;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
      return ReadFailure::NoDescriptors;
    case ENOMEM:
      return ReadFailure::NoMemory;
    case EIO:
      return ReadFailure::IO;
    default:
      return ReadFailure::Other;
  }
}

std::string_view ReadFailureName(ReadFailure reason) {
  static constexpr std::string_view kNames[kReadFailures] = {"no_descriptors", "no_memory", "io", "other"};
  size_t i = static_cast<size_t>(reason);
  return i < kReadFailures ? kNames[i] : "other";
}

void SetStoreCeiling(uint64_t bytes) { storeCeiling.store(bytes, std::memory_order_relaxed); }
void SetStoreBytes(uint64_t bytes) { storeBytes.store(bytes, std::memory_order_relaxed); }
uint64_t StoreCeiling() { return storeCeiling.load(std::memory_order_relaxed); }
uint64_t StoreBytes() { return storeBytes.load(std::memory_order_relaxed); }

Fetch::Fetch(std::string_view source) {
  if (!Enabled()) return;
  source_ = detail::SourceIndex(source);
  // A negative source_ turns the later calls on this object into no-ops.
  if (source_ < 0) return;
  start_ = std::chrono::steady_clock::now();
  detail::add(detail::Mine().sources[source_].fetchesStarted);
}

// Counts once however often it is called, so started minus ended gives the fetches still waiting.
void Fetch::Arrived() {
  if (source_ < 0 || arrived_) return;
  arrived_ = true;
  auto& s = detail::Mine().sources[source_];
  detail::add(s.fetchesEnded);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  double seconds = static_cast<double>(ns) / 1e9;
  // A time equal to a bound stays in that bound's bucket; one above them all goes in the extra
  // last bucket. With bounds 0.1 and 0.5, 0.5 s lands in bucket 1 and 0.7 s in bucket 2.
  size_t bucket = 0;
  while (bucket < kFetchSeconds.size() && seconds > kFetchSeconds[bucket]) ++bucket;
  detail::add(s.fetchBuckets[bucket]);
  detail::add(s.fetchNanoseconds, static_cast<uint64_t>(ns > 0 ? ns : 0));
}

void Fetch::Connections(unsigned opened, unsigned reused, bool retried) {
  if (source_ < 0) return;
  auto& s = detail::Mine().sources[source_];
  if (opened) detail::add(s.connectionsOpened, opened);
  if (reused) detail::add(s.connectionsReused, reused);
  if (retried) detail::add(s.retries);
}

void Fetch::Ended(FetchOutcome outcome) {
  if (source_ < 0) return;
  // A fetch that failed before arriving is closed here, with its duration; otherwise this does
  // nothing. The outcome has no such guard, so call Ended once.
  Arrived();
  detail::add(detail::Mine().sources[source_].outcomes[static_cast<size_t>(outcome)]);
}

}  // namespace tileproxy::metrics
