// TILEPROXY_STORE_MAX_SIZE: a ceiling on the bytes of the stored tiles, all
// sources together, written as -cache-limit takes a size ("20GB", "500MB").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::ceiling {

inline constexpr std::string_view kStoreMaxSizeEnv = "TILEPROXY_STORE_MAX_SIZE";

// The ceiling in bytes from a text (nullptr: unset, bytes left alone), or an
// error text naming the setting: a size that does not read, or is below 1 byte.
std::optional<std::string> ParseStoreMaxSize(const char* text, uint64_t& bytes);
// The same from the environment.
std::optional<std::string> LoadStoreMaxSize(uint64_t& bytes);

}  // namespace tileproxy::ceiling
