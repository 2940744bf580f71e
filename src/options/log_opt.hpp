// The value of the log-level option: one of the level words crit, err, notice,
// debug, compared exactly, naming a log priority.
#pragma once
#include "flags/value.hpp"
#include "log/priority.hpp"

namespace tileproxy::options {

using logging::Priority;

struct LogOpt final : flags::Value {
  logging::Priority Priority = logging::LOG_DEBUG;

  // The level word; any priority other than notice, err and crit reads "debug".
  std::string String() const override;
  // On an error Priority keeps what it had.
  std::optional<std::string> Set(std::string_view text) override;
  std::string ZeroString() const override;
};

// A LogOpt at LOG_NOTICE. Returned by value; the caller keeps it alive for as
// long as an option parser refers to it.
LogOpt NewLogOpt();

}  // namespace tileproxy::options
