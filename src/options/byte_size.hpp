// A byte count that may carry a fraction, with its text form ("1.00MB") and its
// reader, which takes a decimal number with an optional two-byte unit suffix
// KB, MB, GB or TB (factors of 1024).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tileproxy::options {

struct ByteSize {
  double value = 0;

  // Two decimals with the largest unit the size reaches: B, kB, MB, GB or TB.
  std::string String() const;
};

// Returns the size and an error text (nullopt when the text is good). On an
// error the size is still filled as far as reading got: 0 when no number was
// read, the unscaled number after a bad suffix, the negative result when the
// error is "size cannot be negative".
std::pair<ByteSize, std::optional<std::string>> ParseByteSize(std::string_view size);

}  // namespace tileproxy::options
