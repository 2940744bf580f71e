#include "ceiling/keeper.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
constexpr const char* kLockName = "/.tileproxy-ceiling.lock";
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

Keeper::Keeper(Options options) : o_(std::move(options)) {}

uint64_t Keeper::Bytes() const { return known_ ? ledger_.Bytes() : walking_.load(std::memory_order_relaxed); }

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

void Keeper::startWalk() {
  {
    std::lock_guard guard(walkLock_);
    if (walkRunning_) return;
    walkRunning_ = true;
  }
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
  Walked w = walk();
  adopt(std::move(w));
}

void Keeper::adopt(Walked&& w) {
  const bool first = !known_;
  ledger_.Adopt(std::move(w.tiles), w.since);
  known_ = true;
  // Walks take no more than a twentieth of the time, however large the store.
  nextWalk_ = Clock::now() + std::max<Clock::duration>(o_.walkEvery, 20 * w.took);
  if (w.errors > 0)
    failed("walk of " + o_.root + ": " + std::to_string(w.errors) + " entries could not be read, the first: " +
           w.firstError);
  if (first) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", std::chrono::duration<double>(w.took).count());
    console::Out("CEILING: the store holds " + sizeText(ledger_.Bytes()) + " in " + tilesText(ledger_.Tiles()) +
                 " (walked in " + took + " s); its ceiling is " + sizeText(o_.ceiling) + "\n");
  }
  metrics::SetStoreBytes(ledger_.Bytes());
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
  for (const auto& [t, size] : storedTaking_) ledger_.Store(t, size, now);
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
  if (ledger_.Bytes() > o_.ceiling && Clock::now() >= retryAt_) removeOver();
  metrics::SetStoreBytes(ledger_.Bytes());
  if (Clock::now() >= nextWalk_) startWalk();
}

bool Keeper::lockStore() {
  if (!lockFile_) {
    lockFile_ = file::Fd(::open((o_.root + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lockFile_) return true;  // no lock to be had (a read-only store): nothing to share either
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(lockFile_.get(), F_SETLK, &fl) == 0) return true;
  // Held: another instance removes now, and its removals will show here as
  // tiles gone. A file system without locks leaves each instance to itself.
  return errno != EACCES && errno != EAGAIN;
}

void Keeper::unlockStore() {
  if (!lockFile_) return;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(lockFile_.get(), F_SETLK, &fl);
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
  metrics::TileRemoved(o_.sources[v.id.source], static_cast<uint64_t>(st.st_size));
  return Removal::Removed;
}

void Keeper::removeOver() {
  const uint64_t target = o_.ceiling - o_.ceiling / 10;
  if (!lockStore()) return;  // another instance's round: the next step looks again
  uint64_t freed = 0, removed = 0;
  bool stuck = false;
  // Rounds, as tiles chosen may turn out used since or gone already.
  for (int round = 0; round < 8 && ledger_.Bytes() > target && !stuck; ++round) {
    std::vector<Victim> victims = ledger_.Oldest(ledger_.Bytes() - target);
    size_t failures = 0;
    for (size_t i = 0; i < victims.size() && ledger_.Bytes() > target; ++i) {
      if (i % kRemovalsBetweenLooks == kRemovalsBetweenLooks - 1) takeIn();
      switch (removeOne(victims[i], freed)) {
        case Removal::Removed: ++removed; break;
        case Removal::Failed: ++failures; break;
        case Removal::Gone:
        case Removal::Kept: break;
      }
    }
    stuck = victims.empty() || failures == victims.size();
  }
  unlockStore();
  if (removed > 0)
    console::Out("CEILING: removed " + tilesText(removed) + " (" +
                 sizeText(freed) + ") least recently used; the store holds " + sizeText(ledger_.Bytes()) + " of " +
                 sizeText(o_.ceiling) + "\n");
  if (ledger_.Bytes() > o_.ceiling) retryAt_ = Clock::now() + kRetryAfterFailure;
}

void Keeper::Start() {
  startWalk();
  thread_ = std::thread([this] {
    Clock::time_point next = Clock::now();
    for (;;) {
      next += o_.tick;
      std::this_thread::sleep_until(next);
      Step();
    }
  });
  thread_.detach();
}

}  // namespace tileproxy::ceiling
