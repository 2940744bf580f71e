/*
 * Bounds the hot-file count by a fixed range, then by the descriptor limit.
 */
#include "hot/setting.hpp"

#include <algorithm>

#include "settings/env_number.hpp"

namespace tileproxy::hot {

std::optional<std::string> LoadHotTiles(uint64_t& files) {
  return settings::ReadWholeNumber(kHotTilesEnv, 0, kMaxHotTiles, "files", files);
}

// A limit of 1024 allows 256 files.
uint64_t HotBudget(uint64_t files, uint64_t descriptorLimit) { return std::min(files, descriptorLimit / 4); }

}  // namespace tileproxy::hot
