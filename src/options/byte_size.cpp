#include "options/byte_size.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include "flags/quote.hpp"

namespace tileproxy::options {
namespace {

constexpr double kKB = 1024.0;
constexpr double kMB = 1048576.0;
constexpr double kGB = 1073741824.0;
constexpr double kTB = 1099511627776.0;

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating-point text: an optional sign, digits with an optional
// fraction (at least one digit on either side of the point), an optional
// exponent. Nothing else: no blanks, no hexadecimal, no inf or nan.
bool isDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

struct NumberResult {
  double value = 0;
  std::optional<std::string> error;
};

// Reads a decimal number, correctly rounded. An error quotes the text and says
// whether its syntax is wrong or it lies beyond the range of a double; a value
// too small to represent becomes zero (or the nearest subnormal) without error.
NumberResult readNumber(std::string_view s) {
  if (!isDecimalNumber(s)) return {0, "cannot read " + flags::Quote(s) + " as a number: invalid syntax"};
  // strtod honours LC_NUMERIC; a C locale of our own keeps the point a point.
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  std::string text(s);  // strtod needs a terminated string
  errno = 0;
  double v = cLocale ? strtod_l(text.c_str(), nullptr, cLocale) : std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return {0, "cannot read " + flags::Quote(s) + " as a number: value out of range"};
  return {v, std::nullopt};
}

std::string fixed2(double v, const char* unit) {
  char buf[64];
  // glibc's printf rounds exactly from the binary value, ties to even.
  std::snprintf(buf, sizeof buf, "%.2f%s", v, unit);
  return buf;
}

}  // namespace

std::string ByteSize::String() const {
  double b = value;
  if (b >= kTB) return fixed2(b / kTB, "TB");
  if (b >= kGB) return fixed2(b / kGB, "GB");
  if (b >= kMB) return fixed2(b / kMB, "MB");
  if (b >= kKB) return fixed2(b / kKB, "kB");
  return fixed2(b, "B");
}

std::pair<ByteSize, std::optional<std::string>> ParseByteSize(std::string_view size) {
  ByteSize result;
  std::optional<std::string> error;

  if (NumberResult whole = readNumber(size); !whole.error) {
    result.value = whole.value;
  } else if (size.size() < 3) {
    error = "the size must be specified as a suffix e.g 5MB";
  } else {
    // Bytes, not characters: the suffix is always the last two bytes.
    std::string_view number = size.substr(0, size.size() - 2);
    std::string_view suffix = size.substr(size.size() - 2);
    NumberResult n = readNumber(number);
    if (n.error) {
      error = std::move(n.error);
    } else if (suffix == "KB") {
      result.value = n.value * kKB;
    } else if (suffix == "MB") {
      result.value = n.value * kMB;
    } else if (suffix == "GB") {
      result.value = n.value * kGB;
    } else if (suffix == "TB") {
      result.value = n.value * kTB;
    } else {
      result.value = n.value;
      error = "bad size suffix: " + std::string(suffix);
    }
  }

  if (result.value < 0) error = "size cannot be negative";
  return {result, std::move(error)};
}

}  // namespace tileproxy::options
