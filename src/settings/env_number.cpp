/*
 * Checks a numeric setting; nullopt means unset or accepted, and value is written only when
 * accepted, so a default survives an unset name and an error alike.
 */
#include "settings/env_number.hpp"

#include <charconv>
#include <cstdlib>

namespace tileproxy::settings {

std::optional<std::string> ParseWholeNumber(std::string_view name, const char* text, uint64_t min, uint64_t max,
                                            std::string_view unit, uint64_t& value) {
  if (!text) return std::nullopt;
  std::string_view t(text);
  uint64_t v = 0;
  // Unsigned from_chars takes decimal digits only: no sign, no space, not empty.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The end check refuses trailing text such as "10s"; a number beyond 64 bits fails through ec.
  if (ec != std::errc() || end != t.data() + t.size() || v < min || v > max) {
    return std::string(name) + " must be a whole number of " + std::string(unit) + " from " + std::to_string(min) +
           " to " + std::to_string(max) + ", not \"" + std::string(t) + "\"";
  }
  value = v;
  return std::nullopt;
}

std::optional<std::string> ReadWholeNumber(std::string_view name, uint64_t min, uint64_t max, std::string_view unit,
                                           uint64_t& value) {
  // getenv needs a terminated string, which a string_view doesn't promise.
  return ParseWholeNumber(name, std::getenv(std::string(name).c_str()), min, max, unit, value);
}

}  // namespace tileproxy::settings
