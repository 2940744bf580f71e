/*
 * Holds tile records in per-column vectors sorted by y, so finding a tile takes one hash and one
 * binary search. Updates go through find, which leaves unknown tiles out, or take, which adds
 * them, and they raise a record's times but never lower them. No running total is kept here: Store
 * and Forget return the change in bytes for the caller to count. Oldest only chooses tiles; their
 * records stay until Forget or a later Adopt drops them.
 */
#include "ceiling/ledger.hpp"

#include <algorithm>

namespace tileproxy::ceiling {
namespace {

bool byY(const Ledger::Rec& r, int64_t y) { return r.y < y; }

}  // namespace

size_t Ledger::ColumnHash::operator()(const ColumnKey& k) const {
  // Every tile served passes here in the keeper: two multiplications will do.
  uint64_t h = static_cast<uint64_t>(k.x) * 0x9e3779b97f4a7c15ULL ^
               (uint64_t{k.source} << 8 | k.z) * 0xc2b2ae3d27d4eb4fULL;
  // The low bits of a product depend only on the low bits of its factors, so the high half is
  // folded in.
  return static_cast<size_t>(h ^ (h >> 32));
}

Ledger::Rec* Ledger::find(const TileId& t) {
  auto c = columns_.find(columnOf(t));
  if (c == columns_.end()) return nullptr;
  auto it = std::lower_bound(c->second.begin(), c->second.end(), t.y, byY);
  return it != c->second.end() && it->y == t.y ? &*it : nullptr;
}

const Ledger::Rec* Ledger::Find(const TileId& t) const { return const_cast<Ledger*>(this)->find(t); }

// The reference points into the column's vector: a later insert or erase in that column may leave
// it dangling.
Ledger::Rec& Ledger::take(const TileId& t, bool& added) {
  Column& c = columns_[columnOf(t)];
  auto it = std::lower_bound(c.begin(), c.end(), t.y, byY);
  added = it == c.end() || it->y != t.y;
  if (added) it = c.insert(it, Rec{t.y, 0, 0, 0});
  return *it;
}

uint64_t Ledger::Bytes() const {
  uint64_t bytes = 0;
  for (const auto& [key, col] : columns_)
    for (const Rec& r : col) bytes += r.size;
  return bytes;
}

uint64_t Ledger::Tiles() const {
  uint64_t tiles = 0;
  for (const auto& [key, col] : columns_) tiles += col.size();
  return tiles;
}

Ledger::Seen Ledger::Touch(const TileId& t, uint64_t size, uint32_t now, uint32_t persistEvery) {
  Rec* r = find(t);
  if (!r) return Seen::Unknown;
  // A hit gives the size of the file it served: a tile replaced since is counted anew.
  r->size = size;
  r->used = std::max(r->used, now);
  // Added in 64 bits so the sum can't wrap. With disk 1000 and persistEvery 3600 a hit is due from
  // 4600 on, and stays due at each hit until disk is raised, as Persisted does.
  return r->used >= uint64_t{r->disk} + persistEvery ? Seen::Due : Seen::Used;
}

bool Ledger::Use(const TileId& t, uint64_t size, uint32_t now, uint32_t persistEvery) {
  bool added = false;
  Rec& r = take(t, added);
  if (added) r.disk = now;  // nothing known of its file: not worth a system call now
  r.size = size;
  r.used = std::max(r.used, now);
  return r.used >= uint64_t{r.disk} + persistEvery;
}

void Ledger::Persisted(const TileId& t, uint32_t now) {
  if (Rec* r = find(t)) r->disk = std::max(r->disk, now);
}

int64_t Ledger::Store(const TileId& t, uint64_t size, uint32_t now) {
  bool added = false;
  Rec& r = take(t, added);
  // A new record has size 0, so its whole size counts; replacing 500 bytes with 300 gives -200.
  const int64_t grew = static_cast<int64_t>(size) - static_cast<int64_t>(r.size);
  r.size = size;
  r.used = std::max(r.used, now);
  r.disk = std::max(r.disk, now);
  return grew;
}

void Ledger::Found(const TileId& t, uint64_t size, uint32_t diskTime) {
  bool added = false;
  Rec& r = take(t, added);
  r.size = size;
  r.used = std::max(r.used, diskTime);
  r.disk = std::max(r.disk, diskTime);
}

void Ledger::Saw(const TileId& t, uint32_t diskTime) {
  if (Rec* r = find(t)) {
    r->used = std::max(r->used, diskTime);
    r->disk = std::max(r->disk, diskTime);
  }
}

uint64_t Ledger::Forget(const TileId& t) {
  auto c = columns_.find(columnOf(t));
  if (c == columns_.end()) return 0;
  Column& col = c->second;
  auto it = std::lower_bound(col.begin(), col.end(), t.y, byY);
  if (it == col.end() || it->y != t.y) return 0;
  uint64_t size = it->size;
  col.erase(it);
  if (col.empty()) columns_.erase(c);
  return size;
}

std::vector<Victim> Ledger::Oldest(uint64_t bytes) const {
  std::vector<Victim> out;
  if (bytes == 0 || columns_.empty()) return out;
  uint32_t lo = UINT32_MAX, hi = 0;
  for (const auto& [key, col] : columns_) {
    for (const Rec& r : col) {
      lo = std::min(lo, r.used);
      hi = std::max(hi, r.used);
    }
  }
  // Bytes by age in a few thousand steps: the step where they add up to
  // enough bounds the tiles worth sorting, so the sort is of about what goes.
  constexpr uint64_t kSteps = 4096;
  // The + 1 keeps the width above zero when all ages are equal, and the index below kSteps: a span
  // of 8192 seconds gives width 3 and a last index of 2730.
  const uint64_t width = (uint64_t{hi} - lo) / kSteps + 1;
  std::vector<uint64_t> perStep(kSteps, 0);
  for (const auto& [key, col] : columns_)
    for (const Rec& r : col) perStep[(r.used - lo) / width] += r.size;
  uint64_t sum = 0, cut = kSteps - 1;
  for (uint64_t s = 0; s < kSteps; ++s) {
    sum += perStep[s];
    if (sum >= bytes) {
      cut = s;
      break;
    }
  }
  // The first second after the cut step: lo 1000, width 3 and cut 4 give 1015. It may pass
  // UINT32_MAX, hence 64 bits.
  const uint64_t before = uint64_t{lo} + (cut + 1) * width;
  for (const auto& [key, col] : columns_)
    for (const Rec& r : col)
      if (r.used < before) out.push_back({{key.source, key.z, key.x, r.y}, r.size, r.used});
  std::sort(out.begin(), out.end(), [](const Victim& a, const Victim& b) { return a.used < b.used; });
  // The cut step may hold more than is needed, so the sorted list is trimmed: sizes 40, 50, 30 for
  // 80 bytes keep the first two.
  sum = 0;
  size_t keep = 0;
  while (keep < out.size() && sum < bytes) sum += out[keep++].size;
  out.resize(keep);
  return out;
}

void Ledger::Adopt(Ledger&& walked, uint32_t since) {
  for (auto& [key, col] : walked.columns_) {
    for (Rec& r : col) {
      const Rec* mine = find({key.source, key.z, key.x, r.y});
      // A tile the walk met but this ledger has since forgotten stays in as met; dropping it again
      // is up to the caller.
      if (!mine) continue;
      if (mine->used >= since) r.size = mine->size;  // used or stored while the walk went on: the later word
      r.used = std::max(r.used, mine->used);
      r.disk = std::max(r.disk, mine->disk);
    }
  }
  for (const auto& [key, col] : columns_) {
    for (const Rec& r : col) {
      if (r.used < since) continue;  // not met by the walk and not heard of since: gone
      TileId t{key.source, key.z, key.x, r.y};
      bool added = false;
      // Inserts go into walked, so the columns being iterated stay put. Tiles the walk met were
      // merged above and are left alone.
      Rec& w = walked.take(t, added);
      if (added) w = r;
    }
  }
  columns_ = std::move(walked.columns_);
  walked.columns_.clear();
}

}  // namespace tileproxy::ceiling
