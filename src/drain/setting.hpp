// TILEPROXY_DRAIN_TIMEOUT: with it, SIGTERM and SIGINT drain the server for at
// most this many seconds before the process ends (unset: they end it at once).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tileproxy::drain {

inline constexpr const char* kDrainTimeoutEnv = "TILEPROXY_DRAIN_TIMEOUT";
inline constexpr uint64_t kMaxDrainSeconds = 3600;

// Reads the setting into seconds (left alone when unset); an error text naming
// the setting when it is not a whole number from 1 to kMaxDrainSeconds.
std::optional<std::string> LoadDrainTimeout(uint64_t& seconds);

}  // namespace tileproxy::drain
