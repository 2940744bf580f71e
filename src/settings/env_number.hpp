// Whole-number settings read from the environment. Unset leaves the caller's
// default; set, the text must be decimal digits within [min, max] (an empty
// text is no number), and anything else gives an error text that names the
// setting and the value.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::settings {

// unit names what the number counts ("seconds", "connections") in the message.
std::optional<std::string> ReadWholeNumber(std::string_view name, uint64_t min, uint64_t max, std::string_view unit,
                                           uint64_t& value);

// The same for a text already taken from the environment (nullptr: unset).
std::optional<std::string> ParseWholeNumber(std::string_view name, const char* text, uint64_t min, uint64_t max,
                                            std::string_view unit, uint64_t& value);

}  // namespace tileproxy::settings
