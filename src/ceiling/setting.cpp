/*
 * Turns the setting's text into a byte count, writing bytes only when the text passes each check,
 * so an unset variable or an error leaves the caller's value as it was.
 */
#include "ceiling/setting.hpp"

#include <cmath>
#include <cstdlib>

#include "options/byte_size.hpp"

namespace tileproxy::ceiling {
namespace {

// Past any disk, and well inside what the byte counts hold.
constexpr double kLargest = 4503599627370496.0;  // 4096 TB

}  // namespace

std::optional<std::string> ParseStoreMaxSize(const char* text, uint64_t& bytes) {
  if (!text) return std::nullopt;
  auto [size, err] = options::ParseByteSize(text);
  std::string why;
  if (err) why = *err;
  else if (size.value < 1) why = "the store needs room for a tile";
  else if (size.value > kLargest) why = "larger than any store";
  if (!why.empty()) {
    return std::string(kStoreMaxSizeEnv) + " must be a size such as 20GB or 500MB (a number with KB, MB, GB or TB " +
           "after it), above 0, not \"" + text + "\": " + why;
  }
  // kLargest is 2^52, so whole bytes up to it are exact in a double; a fraction is dropped, 1536.7
  // becoming 1536.
  bytes = static_cast<uint64_t>(std::floor(size.value));
  return std::nullopt;
}

std::optional<std::string> LoadStoreMaxSize(uint64_t& bytes) {
  return ParseStoreMaxSize(std::getenv(std::string(kStoreMaxSizeEnv).c_str()), bytes);
}

}  // namespace tileproxy::ceiling
