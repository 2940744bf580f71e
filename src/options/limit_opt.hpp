// The value of the cache-limit option: a byte count set from a byte-size text
// ("1MB", "1.5GB", "100") and shown in the byte-size text form ("1.00MB").
#pragma once
#include "flags/value.hpp"
#include "options/bytes.hpp"

namespace tileproxy::options {

struct LimitOpt final : flags::Value {
  Bytes Value = 0;

  std::string String() const override;
  // On an error Value keeps what it had.
  std::optional<std::string> Set(std::string_view text) override;
  std::string ZeroString() const override;
};

// A LimitOpt set from "1MB" (1048576 bytes). Returned by value; the caller keeps
// it alive for as long as an option parser refers to it.
LimitOpt NewLimitOpt();

}  // namespace tileproxy::options
