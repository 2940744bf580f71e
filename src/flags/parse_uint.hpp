// Reads an unsigned 64-bit integer written in Go-style base-0 syntax: decimal,
// 0x/0X hexadecimal, 0o/0O or a leading 0 octal, 0b/0B binary, with single
// underscores allowed between digits (and after a base prefix). No sign.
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
