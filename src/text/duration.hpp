// Durations as operators write them on command lines: Go's form (a sequence of
// decimal numbers, each with an optional fraction and a unit: "720h", "1h30m",
// "1.5h", "90s", "500ms") plus "d" for days of 24 hours ("30d"). A lone "0" is
// zero. No sign: a duration here is an age, never negative.
#pragma once
#include <chrono>
#include <optional>
#include <string_view>

namespace tileproxy::text {

// The duration in whole seconds (a fraction of a second is dropped), or
// nullopt for text that is not a duration or does not fit.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace tileproxy::text
