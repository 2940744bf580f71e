// The levelled logger: four operations, each writing its message with a level
// prefix through a line logger when the operation's priority is at least the
// logger's. Std() is the process-wide logger: stderr at LOG_NOTICE from static
// initialisation on, replaced once at start-up by SetLog, read-only afterwards.
#pragma once
#include <memory>
#include <string_view>

#include "log/line_logger.hpp"
#include "log/priority.hpp"

namespace tileproxy::logging {

// Each operation returns 0 when nothing failed, else the line logger's write errno.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual int Crit(std::string_view message) = 0;    // "CRITICAL: ", LOG_CRIT
  virtual int Debug(std::string_view message) = 0;   // "DEBUG: ", LOG_DEBUG
  virtual int Err(std::string_view message) = 0;     // "ERROR: ", LOG_ERR
  virtual int Notice(std::string_view message) = 0;  // "NOTICE: ", LOG_NOTICE
};

// A new levelled logger over log at priority.
std::shared_ptr<Logger> New(std::shared_ptr<LineLogger> log, Priority priority);

// The process-wide logger. Replacing it (SetLogger, SetLog) is for start-up,
// before other threads exist; a reference taken earlier does not survive it.
// An empty pointer is ignored.
Logger& Std();
void SetLogger(std::shared_ptr<Logger> logger);
void SetLog(std::shared_ptr<LineLogger> log, Priority priority);

}  // namespace tileproxy::logging
