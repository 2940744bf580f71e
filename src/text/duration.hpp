// Go-style durations: a sequence of decimal numbers, each with an optional
// fraction and a unit ("300ms", "1.5h", "2h45m"), an optional sign in front,
// units ns, us (or µs), ms, s, m, h, and d for days of 24 hours; "0" alone
// needs no unit. Used for option values such as -timeout and -refresh.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::text {

struct DurationResult {
  std::chrono::nanoseconds value{0};
  std::string error;  // empty when value is valid
};

// Reads the whole text; anything else in it is an error ("want a duration such as
// 90s, 720h or 30d"). Past about 292 years: "duration out of range".
DurationResult ParseDuration(std::string_view text);

// The same, in whole seconds (a fraction of a second is dropped); nullopt on error.
std::optional<std::chrono::seconds> ParseDurationSeconds(std::string_view text);

}  // namespace tileproxy::text
