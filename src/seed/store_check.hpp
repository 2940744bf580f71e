// The store's word on each tile of a run, for a seeder that doesn't take a
// 200 on trust: a tile answered 200 counts as stored only when, where the
// store is checked, the tile is there, and elsewhere when its body is as long
// as a fetched tile must be. A store named
// on the command line is always checked; the default one only when it is a
// directory by the first 200 (the server stores a tile before it answers, so
// its own store exists by then; where there is none, the seeder runs away from
// the server). With a refresh age, a stored tile older than it is moved aside
// before its request and dropped or put back after it (refresh.hpp). Called on
// the fetch loop's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "seed/refresh.hpp"
#include "seed/store_view.hpp"
#include "seed/tally.hpp"

namespace tileproxy::seed {

// The server fetches no tile shorter than this, so where the store can't be
// looked at, a 200 with less is no tile.
constexpr uint64_t kMinTileBytes = 1024;

class StoreCheck {
 public:
  using Warn = std::function<void(const std::string&)>;
  // named: the store was named by the user, so it is checked even before it
  // exists. refresh: refresh tiles stale by it; nullopt: no refresh.
  StoreCheck(const StoreView& store, bool named, std::optional<StaleAge> refresh, Warn warn);

  // Around each request for t; status 0: no answer.
  void BeforeRequest(const Tile& t);
  void AfterRequest(const Tile& t, int status, uint64_t bytes);

  // How the tile that ended with this answer counts (a tile that was in the
  // store before it was asked for, and not moved aside to refresh it, counts
  // as already stored); also settles its refresh.
  Outcome Verdict(const Tile& t, int status, uint64_t bytes);

  // Whether 200s are checked against the store (so fetched tiles are told
  // apart from those already stored).
  bool Checking() const;

  // Why 200s went unchecked, for the summary; "" when they were checked (or
  // looking was switched off with -store "").
  std::string UncheckedNote() const;

  // Puts back every tile still aside: for a run that ended with requests in flight.
  void RestoreAll();

  struct Refresh {
    uint64_t stale = 0;      // stale tiles asked for
    uint64_t refreshed = 0;  // ... replaced by a newly fetched one
    uint64_t kept = 0;       // ... left as they were (the fetch or the move failed)
  };
  const Refresh& Refreshes() const { return refresh_; }

 private:
  using Key = std::tuple<int, int64_t, int64_t>;
  static Key key(const Tile& t) { return {t.z, t.x, t.y}; }
  bool stored(const Tile& t, int status, uint64_t bytes);
  // Whether 200s would be checked if settled now (the rule checking_ is settled by).
  bool looksAtStore() const;
  void restore(const Aside& a);

  const StoreView& store_;
  bool named_;
  std::optional<bool> checking_;  // settled by the first 200
  std::optional<StaleAge> refreshAge_;
  Warn warn_;
  std::map<Key, Aside> aside_;   // tiles moved aside for the request under way
  std::map<Key, bool> pending_;  // stale tiles not yet ended: whether refreshed
  std::set<Key> present_;        // tiles under way that were in the store before their request
  Refresh refresh_;
  bool warnedMove_ = false;
};

}  // namespace tileproxy::seed
