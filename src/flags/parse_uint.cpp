#include "flags/parse_uint.hpp"

#include <limits>

namespace tileproxy::flags {
namespace {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of c as a digit of any base up to 16, or 16 when it is none.
constexpr unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  char l = lower(c);
  if (l >= 'a' && l <= 'f') return static_cast<unsigned>(l - 'a') + 10;
  return 16;
}

}  // namespace

UintResult ParseUint(std::string_view text) {
  // The form decides the base; the digits follow a prefix, while the leading 0
  // of the octal form is itself a digit ("0_7" is fine, "0x_7" is not).
  unsigned base = 10;
  std::string_view digits = text;
  if (text.size() >= 2 && text[0] == '0') {
    switch (lower(text[1])) {
      case 'x': base = 16; digits.remove_prefix(2); break;
      case 'o': base = 8; digits.remove_prefix(2); break;
      case 'b': base = 2; digits.remove_prefix(2); break;
      default: base = 8;
    }
  }

  // Syntax first, over the whole text: a number too long for 64 bits is only
  // out of range when it is a well-formed number at all.
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return {0, UintError::Syntax};
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      if (digits[i - 1] == '_') return {0, UintError::Syntax};
    } else if (digitValue(digits[i]) >= base) {
      return {0, UintError::Syntax};
    }
  }

  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : digits) {
    if (c == '_') continue;
    unsigned d = digitValue(c);
    if (n > (max - d) / base) return {max, UintError::Range};
    n = n * base + d;
  }
  return {n, UintError::None};
}

}  // namespace tileproxy::flags
