#include "ceiling/keeper.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "ceiling/hit_record.hpp"
#include "console/console.hpp"
#include "health/line_limit.hpp"
#include "metrics/counters.hpp"
#include "options/byte_size.hpp"
#include "storage/tile_store.hpp"
#include "storetool/store_walk.hpp"

namespace tileproxy::ceiling {
namespace {

using namespace std::chrono_literals;

// A file in the store that walks pass over (its name starts with a dot) and
// that no tile, temporary or terrain file is named like.
constexpr const char* kTotalName = "/.tileproxy-store-bytes";
// Files' access times set per round at most: the rest wait for their next use.
constexpr size_t kMaxPersistPerStep = 1000;
// Removals between two looks at the uses that came in meanwhile.
constexpr size_t kRemovalsBetweenLooks = 256;
constexpr auto kRetryAfterFailure = 60s;

uint32_t nowSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<uint32_t>(std::clamp<int64_t>(ts.tv_sec, 0, UINT32_MAX));
}

uint32_t lastUse(const struct timespec& atime, const struct timespec& mtime) {
  return static_cast<uint32_t>(std::clamp<int64_t>(std::max(atime.tv_sec, mtime.tv_sec), 0, UINT32_MAX));
}

std::string sizeText(uint64_t bytes) { return options::ByteSize{static_cast<double>(bytes)}.String(); }

std::string tilesText(uint64_t n) { return std::to_string(n) + (n == 1 ? " tile" : " tiles"); }

health::LineLimit& lines() {
  static auto* limit = new health::LineLimit(std::chrono::minutes(1));  // lives through exit
  return *limit;
}

// Fills a ledger with the tiles of the table's sources; other directories
// (terrain files, keys no longer in the table) are none of the ceiling's.
class WalkVisitor final : public storetool::Visitor {
 public:
  WalkVisitor(const std::vector<std::string>& sources, Ledger& out, std::atomic<uint64_t>* progress)
      : sources_(sources), out_(out), progress_(progress) {}

  bool WantSource(std::string_view s) override { return index(s) >= 0; }

  void Tile(const storetool::Entry& e) override {
    if (e.size == 0) return;  // served as a miss and replaced by the next store: no tile
    if (e.source != lastName_) {
      lastName_ = std::string(e.source);
      last_ = index(e.source);
    }
    if (last_ < 0) return;
    out_.Found({static_cast<uint8_t>(last_), static_cast<uint8_t>(e.z), e.x, e.y}, e.size, lastUse(e.atime, e.mtime));
    if (progress_) progress_->fetch_add(e.size, std::memory_order_relaxed);
  }

 private:
  int index(std::string_view s) const {
    for (size_t i = 0; i < sources_.size(); ++i)
      if (sources_[i] == s) return static_cast<int>(i);
    return -1;
  }

  const std::vector<std::string>& sources_;
  Ledger& out_;
  std::atomic<uint64_t>* progress_;
  std::string lastName_;
  int last_ = -1;
};

}  // namespace

Keeper::Keeper(Options options) : o_(std::move(options)), shared_(o_.root + kTotalName) {}

uint64_t Keeper::counted() const {
  return static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(total_) + pending_));
}

uint64_t Keeper::Bytes() const { return known_ ? counted() : walking_.load(std::memory_order_relaxed); }

void Keeper::changed(int64_t bytes) {
  pending_ += bytes;
  mine_ += bytes;
}

void Keeper::share() {
  total_ = counted();
  pending_ = 0;
  shared_.Write(total_);
}

bool Keeper::syncLocked() {
  if (!shared_.Lock()) return false;
  std::optional<uint64_t> t = shared_.Read();
  if (t) total_ = *t;
  if (pending_ != 0 || !t) share();
  return true;
}

std::string Keeper::tilePath(const TileId& t) const {
  return storage::TilePathIn(o_.root, t.x, t.y, t.z, o_.sources[t.source]);
}

void Keeper::failed(const std::string& what) {
  uint64_t count = lines().Note(0, std::chrono::steady_clock::now());
  if (count == 0) return;
  console::Err("store ceiling: " + what + " (" + std::to_string(count) +
               (count == 1 ? " failure" : " failures") + " since the last such line)\n");
}

Keeper::Walked Keeper::walk() {
  Walked w;
  w.since = nowSeconds();
  const Clock::time_point start = Clock::now();
  WalkVisitor v(o_.sources, w.tiles, known_ ? nullptr : &walking_);
  storetool::WalkResult r = storetool::Walk(o_.root, v);
  w.took = Clock::now() - start;
  w.errors = r.errorCount;
  if (!r.errors.empty()) w.firstError = r.errors.front();
  return w;
}

void Keeper::beginWalk() {
  // The total as the walk begins, with this instance's own changes in it, so
  // that what the total gains during the walk beyond them is the others'.
  walkStartTotal_.reset();
  if (known_ && syncLocked()) {
    walkStartTotal_ = total_;
    shared_.Unlock();
  } else if (!known_ && shared_.Lock()) {
    walkStartTotal_ = shared_.Read();  // nothing of this instance's is in it yet
    shared_.Unlock();
  }
  walkStartMine_ = mine_;
  removedWhileWalking_.clear();
}

void Keeper::startWalk() {
  {
    std::lock_guard guard(walkLock_);
    if (walkRunning_) return;
    walkRunning_ = true;
  }
  beginWalk();
  // A thread of its own: a long walk must not hold up removals or the count of
  // what comes in meanwhile. The keeper lives as long as the process.
  std::thread([this] {
    Walked w = walk();
    std::lock_guard guard(walkLock_);
    walked_ = std::move(w);
    walkRunning_ = false;
  }).detach();
}

void Keeper::WalkNow() {
  beginWalk();
  Walked w = walk();
  adopt(std::move(w));
}

void Keeper::adopt(Walked&& w) {
  const bool first = !known_;
  ledger_.Adopt(std::move(w.tiles), w.since);
  // A tile removed here after the walk had met it is no more.
  for (const TileId& t : removedWhileWalking_) {
    struct stat st {};
    if (::lstat(tilePath(t).c_str(), &st) != 0 && errno == ENOENT) ledger_.Forget(t);
  }
  removedWhileWalking_.clear();
  known_ = true;
  // The walk is the store as it was, and becomes the shared total, with what
  // the other instances changed meanwhile (as their changes of the total
  // show). A total another instance began while this one walked stands; a
  // lock held elsewhere leaves the shared total to the next walk.
  if (shared_.Lock()) {
    std::optional<uint64_t> now = shared_.Read();
    int64_t t = static_cast<int64_t>(ledger_.Bytes());
    if (now && !walkStartTotal_) {
      t = static_cast<int64_t>(*now) + pending_;
    } else if (now) {
      const int64_t flushedMine = mine_ - walkStartMine_ - pending_;
      t += static_cast<int64_t>(*now) - static_cast<int64_t>(*walkStartTotal_) - flushedMine;
    }
    total_ = static_cast<uint64_t>(std::max<int64_t>(0, t));
    pending_ = 0;
    shared_.Write(total_);
    shared_.Unlock();
  } else if (first) {
    // Until the shared total can be read, the walk is the best word there is.
    total_ = ledger_.Bytes();
    pending_ = 0;
  }
  // Walks take no more than a twentieth of the time, however large the store.
  nextWalk_ = Clock::now() + std::max<Clock::duration>(o_.walkEvery, 20 * w.took);
  if (w.errors > 0)
    failed("walk of " + o_.root + ": " + std::to_string(w.errors) + " entries could not be read, the first: " +
           w.firstError);
  if (first) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", std::chrono::duration<double>(w.took).count());
    console::Out("CEILING: the store holds " + sizeText(Bytes()) + " in " + tilesText(ledger_.Tiles()) +
                 " (walked in " + took + " s); its ceiling is " + sizeText(o_.ceiling) + "\n");
  }
  metrics::SetStoreBytes(Bytes());
}

void Keeper::Stored(const TileId& t, uint64_t size) {
  std::lock_guard guard(storedLock_);
  stored_.emplace_back(t, size);
}

void Keeper::takeIn() {
  const uint32_t now = nowSeconds();
  std::vector<TileId> persist;
  TakeHits([&](const Hit& h) {
    if (h.source >= o_.sources.size()) return;
    TileId t{h.source, h.z, h.x, h.y};
    Ledger::Seen seen = ledger_.Touch(t, h.size, now, o_.persistEvery);
    if (seen == Ledger::Seen::Unknown) {
      // Once the store is known, a served tile it does not hold was stored by
      // another instance, or was removed just now while being served: only
      // the first is taken in.
      if (known_) {
        struct stat st {};
        if (::lstat(tilePath(t).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      }
      seen = ledger_.Use(t, h.size, now, o_.persistEvery) ? Ledger::Seen::Due : Ledger::Seen::Used;
    }
    if (seen == Ledger::Seen::Due && persist.size() < kMaxPersistPerStep) persist.push_back(t);
  });
  {
    std::lock_guard guard(storedLock_);
    storedTaking_.swap(stored_);
  }
  for (const auto& [t, size] : storedTaking_) changed(ledger_.Store(t, size, now));
  storedTaking_.clear();
  // The file's access time keeps its last use for a restart, and for the
  // other instances on a shared store: only a time, never the bytes.
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  for (const TileId& t : persist) {
    ::utimensat(AT_FDCWD, tilePath(t).c_str(), times, AT_SYMLINK_NOFOLLOW);
    ledger_.Persisted(t, now);
  }
}

void Keeper::Step() {
  takeIn();
  std::optional<Walked> w;
  {
    std::lock_guard guard(walkLock_);
    w.swap(walked_);
  }
  if (w) adopt(std::move(*w));
  if (!known_) {
    metrics::SetStoreBytes(walking_.load(std::memory_order_relaxed));
    return;
  }
  // What this instance changed goes into the shared total, and what the
  // others changed comes back; a lock held elsewhere (a removal round) waits.
  if (syncLocked()) shared_.Unlock();
  if (Bytes() > o_.ceiling && Clock::now() >= retryAt_) removeOver();
  metrics::SetStoreBytes(Bytes());
  if (Clock::now() >= nextWalk_) startWalk();
}

Keeper::Removal Keeper::removeOne(const Victim& v, uint64_t& freed) {
  const Ledger::Rec* r = ledger_.Find(v.id);
  if (!r || r->used > v.used) return Removal::Kept;  // used since it was chosen
  const std::string path = tilePath(v.id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      ledger_.Forget(v.id);  // removed by someone else
      return Removal::Gone;
    }
    if (errno == ESTALE) return Removal::Kept;  // just replaced by another client of a shared store
    failed("can't look at " + path + ": " + std::strerror(errno));
    return Removal::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ledger_.Forget(v.id);  // no tile: the store replaces it when it stores one
    return Removal::Gone;
  }
  if (uint32_t seen = lastUse(st.st_atim, st.st_mtim); seen > r->used) {
    ledger_.Saw(v.id, seen);  // used elsewhere since (another instance, or stored anew)
    return Removal::Kept;
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      ledger_.Forget(v.id);
      return Removal::Gone;
    }
    failed("can't remove " + path + ": " + std::strerror(errno));
    return Removal::Failed;
  }
  ledger_.Forget(v.id);
  freed += static_cast<uint64_t>(st.st_size);
  changed(-static_cast<int64_t>(st.st_size));
  metrics::TileRemoved(o_.sources[v.id.source], static_cast<uint64_t>(st.st_size));
  {
    std::lock_guard guard(walkLock_);
    if (walkRunning_) removedWhileWalking_.push_back(v.id);
  }
  return Removal::Removed;
}

void Keeper::removeOver() {
  const uint64_t target = o_.ceiling - o_.ceiling / 10;
  if (!syncLocked()) return;  // another instance's round: the next step looks again
  uint64_t removed = 0, freed = 0;
  bool stuck = false;
  // Rounds, as tiles chosen may turn out used since or gone already.
  for (int round = 0; round < 8 && Bytes() > target && !stuck; ++round) {
    std::vector<Victim> victims = ledger_.Oldest(Bytes() - target);
    size_t failures = 0;
    for (size_t i = 0; i < victims.size() && Bytes() > target; ++i) {
      if (i % kRemovalsBetweenLooks == kRemovalsBetweenLooks - 1) {
        // Uses that came in meanwhile spare their tiles; the total is kept
        // current for the others, and for a restart should this one die now.
        takeIn();
        share();
      }
      switch (removeOne(victims[i], freed)) {
        case Removal::Removed: ++removed; break;
        case Removal::Failed: ++failures; break;
        case Removal::Gone:
        case Removal::Kept: break;
      }
    }
    stuck = victims.empty() || failures == victims.size();
  }
  share();
  shared_.Unlock();
  if (removed > 0)
    console::Out("CEILING: removed " + tilesText(removed) + " (" + sizeText(freed) +
                 ") least recently used; the store holds " + sizeText(Bytes()) + " of " + sizeText(o_.ceiling) + "\n");
  // Nothing this instance knows of could go (it failed, or all of it is in
  // use): try again in a while rather than at every tick.
  if (removed == 0 && Bytes() > o_.ceiling) retryAt_ = Clock::now() + kRetryAfterFailure;
}

void Keeper::Start() {
  startWalk();
  std::thread([this] {
    Clock::time_point next = Clock::now();
    for (;;) {
      next += o_.tick;
      std::this_thread::sleep_until(next);
      Step();
    }
  }).detach();
}

}  // namespace tileproxy::ceiling
