#include "flags/parse_uint.hpp"

#include <limits>

namespace tileproxy::flags {
namespace {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool isDecimal(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits, or follow a base prefix; never lead,
// trail or double up. "0_7" is fine (the leading 0 is an octal digit).
bool underscoresWellPlaced(std::string_view s) {
  enum { Start, Digit, Underscore, Other } last = Start;
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      last = Digit;  // a base prefix counts as a digit here
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDecimal(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      last = Digit;
      continue;
    }
    if (c == '_') {
      if (last != Digit) return false;
      last = Underscore;
      continue;
    }
    if (last == Underscore) return false;
    last = Other;
  }
  return last != Underscore;
}

}  // namespace

UintResult ParseUint(std::string_view text) {
  if (text.empty()) return {0, UintError::Syntax};
  std::string_view digits = text;
  unsigned base = 10;
  if (text[0] == '0') {
    char p = text.size() >= 3 ? lower(text[1]) : '\0';
    if (p == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }

  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = max / base + 1;  // n >= cutoff means n*base overflows
  bool sawUnderscore = false;
  uint64_t n = 0;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      sawUnderscore = true;
      continue;
    } else if (isDecimal(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return {0, UintError::Syntax};
    }
    if (d >= base) return {0, UintError::Syntax};
    if (n >= cutoff) return {max, UintError::Range};
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return {max, UintError::Range};
    n = n1;
  }
  if (sawUnderscore && !underscoresWellPlaced(text)) return {0, UintError::Syntax};
  return {n, UintError::None};
}

}  // namespace tileproxy::flags
