/*
 * Judges whether a 200 really left a tile behind, and swaps stale tiles out around their request.
 * BeforeRequest notes what the store holds and may move the old file aside, AfterRequest drops or
 * restores it, and Verdict, called once the tile has ended, turns those notes into an outcome and
 * the refresh counts. RestoreAll settles what is left when a run stops early.
 */
#include "seed/store_check.hpp"

namespace tileproxy::seed {

StoreCheck::StoreCheck(const StoreView& store, bool named, std::optional<StaleAge> refresh, Warn warn)
    : store_(store), named_(named), refreshAge_(refresh), warn_(std::move(warn)) {}

bool StoreCheck::stored(const Tile& t, int status, uint64_t bytes) {
  // An empty body leaves before checking_ is settled, so the first 200 with bytes fixes the choice
  // for the whole run.
  if (status != 200 || bytes == 0) return false;
  if (!checking_) checking_ = looksAtStore();
  // Where the store is looked at, its word counts: a tile imported into it
  // may be shorter than any the server fetches.
  return *checking_ ? store_.Probe(t).tile : bytes >= kMinTileBytes;
}

void StoreCheck::BeforeRequest(const Tile& t) {
  if (!store_.Usable()) return;
  StoreView::Entry e = store_.Probe(t);
  if (!e.tile) return;
  if (!refreshAge_ || !refreshAge_->Of(e)) {
    present_.insert(key(t));
    return;
  }
  // A retried tile comes through here again; emplace then keeps the entry it has, so Verdict
  // counts the tile as stale once.
  pending_.emplace(key(t), false);
  Aside a;
  if (std::error_code err = MoveAside(store_.TilePath(t), a)) {
    // The server then answers from the store: the old tile stays and counts as kept.
    if (!warnedMove_ && warn_)
      warn_("can't move " + a.tilePath + " aside to refresh it (" + err.message() +
            "); tiles that can't be moved are kept as they were");
    warnedMove_ = true;
    present_.insert(key(t));
    return;
  }
  aside_[key(t)] = std::move(a);
}

bool StoreCheck::Checking() const {
  return checking_ ? *checking_ : looksAtStore();
}

bool StoreCheck::looksAtStore() const { return store_.Usable() && (named_ || store_.Visible()); }

void StoreCheck::restore(const Aside& a) {
  if (std::error_code err = Restore(a); err && warn_)
    warn_("can't put " + a.asidePath + " back as " + a.tilePath + " (" + err.message() + ")");
}

void StoreCheck::AfterRequest(const Tile& t, int status, uint64_t bytes) {
  auto it = aside_.find(key(t));
  if (it == aside_.end()) return;
  if (stored(t, status, bytes)) {
    Discard(it->second);
    pending_[key(t)] = true;
  } else {
    restore(it->second);
  }
  aside_.erase(it);
}

Outcome StoreCheck::Verdict(const Tile& t, int status, uint64_t bytes) {
  if (auto it = pending_.find(key(t)); it != pending_.end()) {
    ++refresh_.stale;
    ++(it->second ? refresh_.refreshed : refresh_.kept);
    pending_.erase(it);
  }
  Outcome o = Classify(status);
  bool had = present_.erase(key(t)) > 0;
  if (o == Outcome::Stored && !stored(t, status, bytes)) return Outcome::Unstored;
  // stored() has just returned true, so checking_ is sure to hold a value here.
  if (o == Outcome::Stored && had && *checking_) return Outcome::AlreadyStored;
  return o;
}

void StoreCheck::RestoreAll() {
  for (const auto& [k, a] : aside_) restore(a);
  aside_.clear();
  refresh_.stale += pending_.size();
  // A tile whose refresh already succeeded still counts as refreshed, though its verdict never
  // came.
  for (const auto& [k, refreshed] : pending_) ++(refreshed ? refresh_.refreshed : refresh_.kept);
  pending_.clear();
  present_.clear();
}

}  // namespace tileproxy::seed

namespace tileproxy::seed {

std::string StoreCheck::UncheckedNote() const {
  // An unset checking_ means no 200 with a body came, so there is nothing to explain.
  if (!checking_ || *checking_ || !store_.Usable()) return "";
  return "tiles answered 200 were not looked for in the store: " + store_.Root() +
         " is not a directory here (-store DIR names the server's store)";
}

}  // namespace tileproxy::seed
