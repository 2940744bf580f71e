#include "provider/refresh_registry.hpp"

#include <algorithm>

namespace tileproxy::provider {
namespace {

constexpr size_t kShards = 16;

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

size_t RefreshRegistry::Hash::operator()(const Key& k) const {
  uint64_t h = mix(static_cast<uint64_t>(k.source), static_cast<uint64_t>(k.z));
  h = mix(h, static_cast<uint64_t>(k.x));
  return static_cast<size_t>(mix(h, static_cast<uint64_t>(k.y)));
}

RefreshRegistry::RefreshRegistry() : shards_(kShards) {}

RefreshRegistry::Shard& RefreshRegistry::shardFor(const Key& key) { return shards_[Hash{}(key) % shards_.size()]; }

bool RefreshRegistry::Claim(const Key& key, Clock::time_point now) {
  Shard& s = shardFor(key);
  std::lock_guard guard(s.lock);
  auto [it, added] = s.tiles.try_emplace(key);
  Entry& e = it->second;
  if (!added && (e.running || e.notBefore > now)) return false;
  e.running = true;
  // Holds that have run out are only kept until the shard has grown: then
  // they go, so the table stays as small as the tiles in question.
  if (s.tiles.size() >= s.sweepAt) {
    std::erase_if(s.tiles, [now](const auto& kv) { return !kv.second.running && kv.second.notBefore <= now; });
    s.sweepAt = std::max<size_t>(64, 2 * s.tiles.size());
  }
  return true;
}

void RefreshRegistry::Finish(const Key& key, Clock::time_point notBefore) {
  Shard& s = shardFor(key);
  std::lock_guard guard(s.lock);
  Entry& e = s.tiles[key];
  e.running = false;
  e.notBefore = notBefore;
}

size_t RefreshRegistry::Size() {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard guard(s.lock);
    n += s.tiles.size();
  }
  return n;
}

RefreshRegistry& Refreshes() {
  static auto* r = new RefreshRegistry;  // lives through exit: refreshes may end during it
  return *r;
}

}  // namespace tileproxy::provider
