#include "provider/tile_query.hpp"

#include <array>

namespace tileproxy::provider {
namespace {

// The bytes a pair's scan stops at: its end, and the two that need decoding.
constexpr auto kStop = [] {
  std::array<bool, 256> t{};
  t['&'] = t['%'] = t[';'] = true;
  return t;
}();

}  // namespace

int64_t strToInt(std::string_view text, int64_t def) {
  if (text.empty()) return def;
  size_t i = 0;
  bool negative = text[0] == '-';
  if (negative || text[0] == '+') i = 1;
  if (i == text.size()) return def;
  if (text.size() - i <= 18) {
    // Eighteen digits can't leave the range: no check per digit.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
      unsigned d = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
      if (d > 9) return def;
      value = value * 10 + static_cast<int64_t>(d);
    }
    return negative ? -value : value;
  }
  // Accumulated as a negative number, whose range holds the most negative value.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    unsigned d = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (d > 9) return def;
    if (value < (INT64_MIN + static_cast<int64_t>(d)) / 10) return def;
    value = value * 10 - static_cast<int64_t>(d);
  }
  if (!negative) {
    if (value == INT64_MIN) return def;
    value = -value;
  }
  return value;
}

bool ReadPlainTileQuery(std::string_view rawQuery, int64_t (&xyz)[3]) {
  const char* const q = rawQuery.data();
  const size_t n = rawQuery.size();
  std::string_view values[3];
  bool have[3] = {};
  for (size_t i = 0;; ++i) {  // i: the start of a pair
    const size_t start = i;
    while (i < n && !kStop[static_cast<unsigned char>(q[i])]) ++i;
    if (i < n && q[i] != '&') return false;
    // A pair "k" or "k=value" with k one of x, y, z gives that key its value
    // ("" for the first form) unless an earlier pair did.
    const size_t length = i - start;
    if (length != 0) {
      unsigned k = static_cast<unsigned char>(q[start]) - static_cast<unsigned>('x');
      if (k < 3 && !have[k] && (length == 1 || q[start + 1] == '=')) {
        have[k] = true;
        if (length > 2) values[k] = {q + start + 2, length - 2};
      }
    }
    if (i >= n) break;
  }
  for (int k = 0; k < 3; ++k) xyz[k] = strToInt(values[k], 0);
  return true;
}

}  // namespace tileproxy::provider
