#include "options/limit_opt.hpp"

#include <cmath>
#include <limits>

#include "options/byte_size.hpp"

namespace tileproxy::options {
namespace {

// Truncates toward zero. Sizes that do not fit (2^64 and above, infinity)
// saturate at the largest count; the reader never yields not-a-number.
Bytes toBytes(double v) {
  if (!(v >= 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<Bytes>::max();
  return static_cast<Bytes>(v);
}

}  // namespace

std::string LimitOpt::String() const { return ByteSize{static_cast<double>(Value)}.String(); }

std::optional<std::string> LimitOpt::Set(std::string_view text) {
  auto [size, err] = ParseByteSize(text);
  if (err) return err;
  Value = toBytes(size.value);
  return std::nullopt;
}

std::string LimitOpt::ZeroString() const { return LimitOpt{}.String(); }

LimitOpt NewLimitOpt() {
  LimitOpt opt;
  opt.Set("1MB");
  return opt;
}

}  // namespace tileproxy::options
