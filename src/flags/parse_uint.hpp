// Reads an unsigned 64-bit integer: decimal, 0x/0X hexadecimal, 0o/0O or a
// leading 0 octal, 0b/0B binary, with single underscores allowed between
// digits (not right after a prefix). No sign. A text that is no number in these
// forms is a syntax error whatever its length; only a well-formed number above
// UINT64_MAX is a range error.
#pragma once
#include <cstdint>
#include <string_view>

namespace tileproxy::flags {

enum class UintError { None, Syntax, Range };

struct UintResult {
  uint64_t value = 0;  // UINT64_MAX on a range error, 0 on a syntax error
  UintError error = UintError::None;
};

UintResult ParseUint(std::string_view text);

}  // namespace tileproxy::flags
