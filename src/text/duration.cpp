#include "text/duration.hpp"

#include <cstdint>
#include <limits>

namespace tileproxy::text {
namespace {

constexpr const char* kWant = "want a duration such as 90s, 720h or 30d";
constexpr const char* kRange = "duration out of range";

// Nanoseconds per unit, or 0 when the text at s is no unit. Advances s past it.
uint64_t unit(std::string_view& s) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000ULL},
      {"m", 60ULL * 1000000000ULL},
      {"h", 3600ULL * 1000000000ULL},
      {"d", 86400ULL * 1000000000ULL},
  };
  // "ms" comes before "m", so "m" never takes the start of "ms".
  for (const Unit& u : kUnits) {
    if (s.substr(0, u.name.size()) == u.name) {
      s.remove_prefix(u.name.size());
      return u.ns;
    }
  }
  return 0;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

DurationResult ParseDuration(std::string_view text) {
  DurationResult r;
  auto fail = [&r](const char* why) {
    r.value = std::chrono::nanoseconds(0);
    r.error = why;
    return r;
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return r;
  if (s.empty()) return fail(kWant);

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // The whole part, then an optional fraction; at least one digit in all.
    uint64_t whole = 0;
    bool overflow = false, any = false;
    while (!s.empty() && digit(s[0])) {
      any = true;
      uint64_t d = static_cast<uint64_t>(s[0] - '0');
      if (overflow || whole > (kMax - d) / 10) overflow = true;
      else whole = whole * 10 + d;
      s.remove_prefix(1);
    }
    uint64_t frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && digit(s[0])) {
        any = true;
        // Digits past what 19 places can hold change nothing at nanosecond precision.
        if (scale <= kMax / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
    }
    if (!any) return fail(kWant);
    uint64_t per = unit(s);
    if (per == 0) return fail(kWant);
    if (overflow || whole > kMax / per) return fail(kRange);
    uint64_t part = whole * per;
    // frac/scale of a unit: per < 2^57 and frac < scale ≤ 10^18 would overflow a
    // plain product, so this goes through long double, exact enough for a fraction.
    if (frac > 0) part += static_cast<uint64_t>(static_cast<long double>(frac) * per / scale);
    if (part > kMax || total > kMax - part) return fail(kRange);
    total += part;
  }
  r.value = std::chrono::nanoseconds(negative ? -static_cast<int64_t>(total) : static_cast<int64_t>(total));
  return r;
}

std::optional<std::chrono::seconds> ParseDurationSeconds(std::string_view text) {
  DurationResult r = ParseDuration(text);
  if (!r.error.empty()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(r.value);
}

}  // namespace tileproxy::text
