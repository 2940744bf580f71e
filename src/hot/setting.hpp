// TILEPROXY_HOT_TILES: how many of the most used store tiles and terrain files
// to keep open, ready to send (unset or 0: none, every request opens its file).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tileproxy::hot {

inline constexpr const char* kHotTilesEnv = "TILEPROXY_HOT_TILES";
inline constexpr uint64_t kMaxHotTiles = 1'000'000;

// Reads the setting into files (left alone when unset); an error text naming
// the setting when it is malformed.
std::optional<std::string> LoadHotTiles(uint64_t& files);

// How many files may really be held under a descriptor limit: a quarter of the
// descriptors at most, so client connections and the files and upstream
// sockets of requests in flight keep the rest.
uint64_t HotBudget(uint64_t files, uint64_t descriptorLimit);

}  // namespace tileproxy::hot
