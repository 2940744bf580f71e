/*
 * Builds the stamped line in a local string, then hands it to the console in one call and returns
 * that call's result.
 */
#include "log/line_logger.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include "console/console.hpp"

namespace tileproxy::logging {

int LineLogger::Output(std::string_view text) const {
  std::time_t now = std::time(nullptr);  // the moment of the call, before any wait for the lock
  std::tm local{};
  localtime_r(&now, &local);
  char head[32];
  // A four-digit year makes n 20, which fits in head.
  int n = std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + text.size() + 1);
  line.append(head, static_cast<size_t>(n));
  line.append(text);
  // back() is undefined on an empty view, so emptiness is tested first.
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  return console::Write(fd_, line);
}

}  // namespace tileproxy::logging
