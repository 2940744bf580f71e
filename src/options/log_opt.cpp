/*
 * Translates the level words to log priorities and back; text that matches no word exactly, "ERR"
 * for instance, returns the error before anything is assigned.
 */
#include "options/log_opt.hpp"

namespace tileproxy::options {

std::string LogOpt::String() const {
  switch (Priority) {
    case logging::LOG_NOTICE: return "notice";
    case logging::LOG_ERR: return "err";
    case logging::LOG_CRIT: return "crit";
    default: return "debug";
  }
}

std::optional<std::string> LogOpt::Set(std::string_view text) {
  if (text == "debug") {
    Priority = logging::LOG_DEBUG;
  } else if (text == "notice") {
    Priority = logging::LOG_NOTICE;
  } else if (text == "err") {
    Priority = logging::LOG_ERR;
  } else if (text == "crit") {
    Priority = logging::LOG_CRIT;
  } else {
    return "choose one of crit, err, notice, debug";
  }
  return std::nullopt;
}

// A default LogOpt holds LOG_DEBUG, so this gives "debug", not the "notice" NewLogOpt starts from.
std::string LogOpt::ZeroString() const { return LogOpt{}.String(); }

LogOpt NewLogOpt() {
  LogOpt opt;
  opt.Priority = logging::LOG_NOTICE;
  return opt;
}

}  // namespace tileproxy::options
