// Keeps the tile store under its ceiling. The store's size is learnt by a walk
// in a thread of its own, at start (the store serves meanwhile) and again now
// and then, to learn of what others changed; between walks every tile the
// server stores and a sample of those it serves come in. Once the total goes
// over the ceiling, the least recently used tiles are removed until it is at
// most 90% of it. A removal is one unlink(2): a reader has the old file whole
// or finds none, and nothing is ever left half done.
//
// Instances sharing one store keep one total in a file there (shared_total.hpp):
// each adds what it stored and removed, so each sees what the others did
// within a tick. A removal round holds the file's lock, so instances take
// turns, and the second to come finds the total already down. Before removing
// a tile the keeper looks at its file: one another instance removed is
// forgotten without counting as freed, one whose times show a use more recent
// than known here is kept.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ceiling/ledger.hpp"
#include "ceiling/shared_total.hpp"

namespace tileproxy::ceiling {

class Keeper {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string root = "./tiles";      // the store
    uint64_t ceiling = 0;              // bytes
    std::vector<std::string> sources;  // the source keys, in the table's order
    std::chrono::milliseconds tick{500};
    std::chrono::seconds walkEvery{600};  // at least; longer when a walk takes long
    uint32_t persistEvery = 3600;         // seconds of use a file's access time may lag
  };

  explicit Keeper(Options options);
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Starts the first walk and the keeper's thread, which runs as long as the process.
  void Start();

  // A tile stored or replaced with size bytes; from any thread.
  void Stored(const TileId& t, uint64_t size);

  // One round of the keeper's work: the hits and stores that came in, a walk
  // that has ended, the shared total, and removals when over the ceiling. The
  // keeper's thread calls it every tick; tests call it themselves.
  void Step();
  // Walks the store in the calling thread and takes the walk in (tests).
  void WalkNow();

  // Whether the first walk has ended, and the store's bytes as counted (the
  // walk's progress until then).
  bool Known() const { return known_; }
  uint64_t Bytes() const;
  const Ledger& Tiles() const { return ledger_; }

 private:
  struct Walked {
    Ledger tiles;
    uint32_t since = 0;
    Clock::duration took{};
    uint64_t errors = 0;
    std::string firstError;
  };
  enum class Removal { Removed, Gone, Kept, Failed };

  Walked walk();
  void startWalk();
  void beginWalk();  // what the total was as a walk begins, for adopt
  void adopt(Walked&& w);
  void takeIn();  // hits and stores
  void changed(int64_t bytes);
  uint64_t counted() const;  // the total with this instance's changes not yet shared
  void share();              // with the lock: those changes written into the shared total
  bool syncLocked();  // takes the lock and brings the shared total up to date
  void removeOver();
  Removal removeOne(const Victim& v, uint64_t& freed);
  std::string tilePath(const TileId& t) const;
  void failed(const std::string& what);

  const Options o_;
  Ledger ledger_;
  bool known_ = false;
  std::atomic<uint64_t> walking_{0};  // bytes met by the first walk so far

  SharedTotal shared_;
  uint64_t total_ = 0;  // the store's total as last read or written
  int64_t pending_ = 0;  // this instance's changes not yet in the shared total
  int64_t mine_ = 0;     // this instance's changes ever, for what others did during a walk
  std::optional<uint64_t> walkStartTotal_;
  int64_t walkStartMine_ = 0;
  std::vector<TileId> removedWhileWalking_;

  std::mutex storedLock_;  // request threads' stores, taken in by the keeper
  std::vector<std::pair<TileId, uint64_t>> stored_, storedTaking_;

  std::mutex walkLock_;
  std::optional<Walked> walked_;  // a walk that has ended, not yet taken in
  bool walkRunning_ = false;
  Clock::time_point nextWalk_{};

  Clock::time_point retryAt_{};  // after a round that could remove nothing
};

}  // namespace tileproxy::ceiling
