// Which stored tiles are being refreshed, or are left alone after a failed
// refresh: one refresh per tile at a time across all connections. Looked at
// only for stale tiles; sharded, each shard under its own lock, held for no
// system call.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tileproxy::provider {

class RefreshRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  struct Key {
    int source;  // SourceIndex of the provider key
    int64_t x, y, z;
    bool operator==(const Key&) const = default;
  };

  RefreshRegistry();

  // True when the caller is to refresh the tile now: no refresh of it is
  // under way and none ended with a hold that lasts past now. The tile then
  // counts as under way until Finish.
  bool Claim(const Key& key, Clock::time_point now);
  // The refresh has ended; the tile may be claimed again from notBefore on.
  void Finish(const Key& key, Clock::time_point notBefore);

  // Tiles under way or held now (for tests).
  size_t Size();

 private:
  struct Hash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    bool running = false;
    Clock::time_point notBefore{};
  };
  struct Shard {
    std::mutex lock;
    std::unordered_map<Key, Entry, Hash> tiles;
    size_t sweepAt = 64;  // the size at which ended holds are cleared out
  };
  Shard& shardFor(const Key& key);

  std::vector<Shard> shards_;
};

// The process's registry.
RefreshRegistry& Refreshes();

}  // namespace tileproxy::provider
