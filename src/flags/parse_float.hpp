// Reads and writes a 64-bit floating-point number in Go's strconv syntax:
// an optional sign, decimal digits with an optional point and e/E exponent, or
// 0x hexadecimal digits with a mandatory p/P exponent, or "inf", "infinity",
// "nan" in any letter case (a sign allowed before the infinities only).
#pragma once
#include <string>
#include <string_view>

namespace tileproxy::flags {

enum class FloatError { None, Syntax, Range };

struct FloatResult {
  double value = 0;  // ±infinity on a range error, 0 on a syntax error
  FloatError error = FloatError::None;
};

FloatResult ParseFloat(std::string_view text);

// The shortest text that reads back as v, in %g style: exponent form below
// 1e-4 and from 1e6 up ("1e+06", "1e-05"), else plain ("0.5", "123456");
// "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);

}  // namespace tileproxy::flags
