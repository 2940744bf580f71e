#include "hot/table.hpp"

#include <fcntl.h>

#include <algorithm>
#include <functional>

namespace tileproxy::hot {
namespace {

// Uses a held file may bank against the CLOCK's sweeps: a file asked for often
// survives a few passes of files asked for once.
constexpr uint8_t kMaxUses = 3;
// Shards of at least this many slots: the CLOCK needs room to choose in, and
// only a large table sees enough traffic for its lock to matter.
constexpr size_t kMinShardSlots = 256;
constexpr size_t kMaxShards = 64;

size_t shardsFor(size_t capacity) {
  if (capacity == 0) return 0;
  return std::clamp<size_t>(capacity / kMinShardSlots, 1, kMaxShards);
}

// Whether a status (of the path, or of the held descriptor) still shows the
// file we hold, unchanged: the same inode, and no write, truncation or change
// of mode since (size, mtime and ctime).
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

uint64_t hashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

Table::Table(size_t capacity) : capacity_(capacity), shards_(shardsFor(capacity)) {
  // Everything a shard will ever need is allocated here, so the request path
  // allocates nothing while it holds a shard's lock.
  for (size_t i = 0; i < shards_.size(); ++i) {
    Shard& s = shards_[i];
    size_t n = capacity / shards_.size() + (i < capacity % shards_.size() ? 1 : 0);
    s.slots.resize(n);
    size_t places = 2;
    while (places < 2 * n) places <<= 1;
    s.index.assign(places, 0);
    s.free.reserve(n);
    for (size_t k = n; k-- > 0;) s.free.push_back(static_cast<uint32_t>(k));
  }
}

size_t Table::probe(const Shard& s, uint64_t hash, std::string_view path, bool& found) {
  const size_t mask = s.index.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint32_t v = s.index[i];
    if (v == 0) {
      found = false;
      return i;
    }
    const Slot& slot = s.slots[v - 1];
    if (slot.hash == hash && slot.file->path == path) {
      found = true;
      return i;
    }
  }
}

// Removal from a linear-probing index without tombstones: later entries of the
// same run move back into the gap when their home place allows it.
void Table::eraseAt(Shard& s, size_t pos) {
  const size_t mask = s.index.size() - 1;
  size_t gap = pos;
  s.index[gap] = 0;
  for (size_t j = (gap + 1) & mask; s.index[j] != 0; j = (j + 1) & mask) {
    size_t home = s.slots[s.index[j] - 1].hash & mask;
    bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
    if (stays) continue;
    s.index[gap] = s.index[j];
    s.index[j] = 0;
    gap = j;
  }
}

uint32_t Table::takeSlot(Shard& s, Handle& out) {
  if (!s.free.empty()) {
    uint32_t at = s.free.back();
    s.free.pop_back();
    return at;
  }
  // Every slot is in use: sweep, spending one banked use per file passed.
  for (;;) {
    size_t at = s.hand;
    s.hand = (s.hand + 1) % s.slots.size();
    Slot& slot = s.slots[at];
    if (slot.uses > 0) {
      --slot.uses;
      continue;
    }
    bool found = false;
    size_t pos = probe(s, slot.hash, slot.file->path, found);
    if (found) eraseAt(s, pos);
    out = std::move(slot.file);
    --s.used;
    return static_cast<uint32_t>(at);
  }
}

Handle Table::Find(std::string_view path, int64_t nowMs) {
  if (capacity_ == 0) return {};
  const uint64_t hash = hashOf(path);
  Shard& s = shardFor(hash);
  Handle file;
  bool check = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    bool found = false;
    size_t pos = probe(s, hash, path, found);
    if (!found) return {};
    Slot& slot = s.slots[s.index[pos] - 1];
    if (slot.uses < kMaxUses) ++slot.uses;
    // The first to find the entry due checks it; the others go on trusting it meanwhile.
    if (nowMs - slot.checkedMs >= kCheckEveryMs) {
      slot.checkedMs = nowMs;
      check = true;
    }
    file = slot.file;
  }

  // Every use makes sure of the held file: a file written in place (the same
  // inode, as `cp` over it or `>` leave it) must not go out with the old
  // length. Its lease says so without a system call; without one the held
  // descriptor's status is looked at (a new size or new times). Once a second
  // the path is looked at instead (the same inode status, and also a file
  // replaced or removed).
  bool same;
  if (!check && file->lease) {
    same = !file->lease->Broken();
  } else {
    struct stat now {};
    int err = check ? ::stat(file->path.c_str(), &now) : ::fstat(file->fd.get(), &now);
    same = err == 0 && sameFile(now, file->st) && !(file->lease && file->lease->Broken());
  }
  if (same) return file;
  Handle gone;  // closed once the lock is released
  {
    std::lock_guard<std::mutex> guard(s.lock);
    bool found = false;
    size_t pos = probe(s, hash, path, found);
    if (found) {
      uint32_t at = s.index[pos] - 1;
      if (s.slots[at].file == file) {
        eraseAt(s, pos);
        gone = std::move(s.slots[at].file);
        s.free.push_back(at);
        --s.used;
      }
    }
  }
  return {};
}

Handle Table::Keep(std::string_view path, file::Fd fd, const struct stat& st, int64_t nowMs) {
  auto made = std::make_shared<HotFile>();
  made->fd = std::move(fd);
  made->st = st;
  made->path = std::string(path);
  if (capacity_ == 0) return made;
  // A write may have come between the status the file was opened with and the
  // lease: the lease counts only when the file is still as that status says.
  if (auto lease = TakeLease(made->fd.get())) {
    struct stat now {};
    if (::fstat(made->fd.get(), &now) == 0 && sameFile(now, st)) made->lease = std::move(lease);
    else ::fcntl(made->fd.get(), F_SETLEASE, F_UNLCK);
  }

  const uint64_t hash = hashOf(path);
  Shard& s = shardFor(hash);
  Handle evicted;  // closed once the lock is released
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.slots.empty()) return made;
    bool found = false;
    size_t pos = probe(s, hash, path, found);
    if (found) return made;  // another request took the same file in first: ours goes unheld
    uint32_t at = takeSlot(s, evicted);
    if (evicted) pos = probe(s, hash, path, found);  // the eviction may have moved the run
    Slot& slot = s.slots[at];
    slot.file = made;
    slot.hash = hash;
    slot.checkedMs = nowMs;
    slot.uses = 0;
    s.index[pos] = at + 1;
    ++s.used;
  }
  return made;
}

size_t Table::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard<std::mutex> guard(s.lock);
    n += s.used;
  }
  return n;
}

}  // namespace tileproxy::hot
