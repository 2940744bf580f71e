#include "text/duration.hpp"

#include <cstdint>

namespace tileproxy::text {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Longer names first where one is a prefix of another ("ms" before "m").
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
    {"d", 86'400'000'000'000},
};

// Nanoseconds are counted in unsigned 64 bits; past this an age is meaningless.
constexpr uint64_t kMaxNanos = UINT64_MAX;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(std::string_view s) {
  if (s == "0") return std::chrono::seconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    // The whole part, then an optional fraction; at least one digit in all.
    uint64_t whole = 0;
    size_t i = 0;
    bool wholeOverflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      uint64_t d = static_cast<uint64_t>(s[i] - '0');
      if (whole > (kMaxNanos - d) / 10) wholeOverflow = true;
      else whole = whole * 10 + d;
    }
    bool hadWhole = i > 0;
    uint64_t frac = 0, scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        hadFrac = true;
        // Digits beyond nanosecond precision of any unit change nothing.
        if (scale <= UINT64_MAX / 10 / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if ((!hadWhole && !hadFrac) || wholeOverflow) return std::nullopt;
    s.remove_prefix(i);

    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.substr(0, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (!unit) return std::nullopt;  // a missing or unknown unit
    s.remove_prefix(unit->name.size());

    if (whole > kMaxNanos / unit->nanos) return std::nullopt;
    uint64_t part = whole * unit->nanos;
    // frac/scale of the unit, in nanoseconds, without overflowing the product.
    long double fracNanos = static_cast<long double>(frac) / static_cast<long double>(scale) *
                            static_cast<long double>(unit->nanos);
    uint64_t fracPart = static_cast<uint64_t>(fracNanos);
    if (part > kMaxNanos - fracPart) return std::nullopt;
    part += fracPart;
    if (total > kMaxNanos - part) return std::nullopt;
    total += part;
  }
  return std::chrono::seconds(static_cast<int64_t>(total / 1'000'000'000));
}

}  // namespace tileproxy::text
