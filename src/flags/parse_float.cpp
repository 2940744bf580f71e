/*
 * Converts option text to a double and back. ParseFloat strips the sign and the hexadecimal
 * prefix, checks the shape of the rest itself, leaves the digits to std::from_chars and puts the
 * sign back last. FormatFloat writes the shortest digits that read back as the same value, in
 * fixed or scientific form depending on the exponent.
 */
#include "flags/parse_float.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tileproxy::flags {
namespace {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// word must be given in lower case, since only s is folded.
bool equalsFolded(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != word[i]) return false;
  return true;
}

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
}

// The digits-point-exponent shape, checked here because from_chars would also
// take forms the syntax does not have ("nan(...)", a hex mantissa without p).
bool wellFormed(std::string_view s, bool hex) {
  size_t i = 0, digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i], hex)) {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // At least one digit is needed on either side of the point: "1." and ".5" pass, "." and "e5" do
  // not.
  if (digits == 0) return false;
  if (i == s.size()) return !hex;  // hexadecimal needs its p exponent
  if (lower(s[i]) != (hex ? 'p' : 'e')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

FloatResult ParseFloat(std::string_view text) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::string_view s = text;
  bool negative = false;
  bool signed_ = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalsFolded(s, "inf") || equalsFolded(s, "infinity")) return {negative ? -inf : inf, FloatError::None};
  // A signed "nan" is not taken here and fails the shape check below.
  if (!signed_ && equalsFolded(s, "nan")) return {std::numeric_limits<double>::quiet_NaN(), FloatError::None};

  bool hex = s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x';
  // std::from_chars expects hexadecimal digits without the prefix. "-0x1.8p3" arrives there as
  // "1.8p3", reads as 12 and becomes -12 at the end.
  if (hex) s.remove_prefix(2);
  if (!wellFormed(s, hex)) return {0, FloatError::Syntax};

  double v = 0;
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small rounds to zero (or a subnormal) as it would in exact arithmetic.
    std::string copy = (hex ? "0x" : "") + std::string(s);
    // from_chars reports too large and too small with the same code and leaves v alone, so strtod
    // tells them apart: "1e999" gives infinity and a Range error, "1e-999" gives 0 without one.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return {negative ? -inf : inf, FloatError::Range};
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return {0, FloatError::Syntax};
  }
  // Negating last keeps the sign of zero, so "-0" yields negative zero.
  return {negative ? -v : v, FloatError::None};
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  size_t e = text.find('e') + 1;
  if (text[e] == '+') ++e;  // from_chars reads a minus sign but no plus
  std::from_chars(text.data() + e, text.data() + text.size(), exp);
  // 250000 has exponent 5 and is written in fixed form; 1500000 has exponent 6 and stays
  // "1.5e+06". The text is copied out here because the fixed form below reuses buf.
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace tileproxy::flags
