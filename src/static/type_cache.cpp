#include "static/type_cache.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

namespace tileproxy::http {
namespace {

constexpr size_t kShards = 64;
constexpr size_t kPerShard = 256;  // direct-mapped: a newer file takes an older one's place

struct Entry {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  const char* type = nullptr;  // null: empty
  uint32_t typeLength = 0;
};

struct Shard {
  std::mutex lock;
  std::array<Entry, kPerShard> entries{};
};

struct Table {
  std::array<Shard, kShards> shards;
};

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

uint64_t hashOf(const struct stat& st) {
  uint64_t h = static_cast<uint64_t>(st.st_ino) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<uint64_t>(st.st_dev) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
  return h;
}

bool sameFile(const Entry& e, const struct stat& st) {
  return e.type != nullptr && e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
         e.mtimeNs == nanos(st.st_mtim) && e.ctimeNs == nanos(st.st_ctim);
}

Table& table() {
  // Taken on first use: a server without such files never pays for it.
  static const std::unique_ptr<Table> t = std::make_unique<Table>();
  return *t;
}

Entry& slotFor(Table& t, uint64_t h, Shard*& shard) {
  shard = &t.shards[h % kShards];
  return shard->entries[(h / kShards) % kPerShard];
}

}  // namespace

std::string_view RememberedType(const struct stat& st) {
  Shard* shard;
  Entry& e = slotFor(table(), hashOf(st), shard);
  std::lock_guard guard(shard->lock);
  if (!sameFile(e, st)) return {};
  return std::string_view(e.type, e.typeLength);
}

void RememberType(const struct stat& st, std::string_view type) {
  // Its times as they are now could be its times after one more change in the
  // same tick of the file system's clock: wait until it has settled.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const int64_t changed = std::max(nanos(st.st_mtim), nanos(st.st_ctim));
  if (nanos(now) - changed < 1'000'000'000) return;
  Shard* shard;
  Entry& e = slotFor(table(), hashOf(st), shard);
  std::lock_guard guard(shard->lock);
  e = Entry{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim), type.data(),
            static_cast<uint32_t>(type.size())};
}

}  // namespace tileproxy::http
