#include "log/log.hpp"

#include <string>
#include <utility>

namespace tileproxy::logging {
namespace {

class logProxy final : public Logger {
 public:
  logProxy(std::shared_ptr<LineLogger> log, Priority priority) : priority_(priority), log_(std::move(log)) {}

  int Crit(std::string_view message) override { return write("CRITICAL: ", message, LOG_CRIT); }
  int Debug(std::string_view message) override { return write("DEBUG: ", message, LOG_DEBUG); }
  int Err(std::string_view message) override { return write("ERROR: ", message, LOG_ERR); }
  int Notice(std::string_view message) override { return write("NOTICE: ", message, LOG_NOTICE); }

 private:
  int write(std::string_view prefix, std::string_view message, Priority priority) const {
    if (priority < priority_) return 0;
    std::string text;
    text.reserve(prefix.size() + message.size());
    text.append(prefix).append(message);
    return log_->Output(text);
  }

  const Priority priority_;
  const std::shared_ptr<LineLogger> log_;
};

// A function-local static, so any initialiser of another file that logs finds
// the default already in place whatever the order of initialisation.
std::shared_ptr<Logger>& stdLogger() {
  static std::shared_ptr<Logger> logger = New(std::make_shared<LineLogger>(2), LOG_NOTICE);
  return logger;
}

// Installs the default during static initialisation even if nothing asks for it.
[[maybe_unused]] const bool stdInstalled = (stdLogger(), true);

}  // namespace

std::shared_ptr<Logger> New(std::shared_ptr<LineLogger> log, Priority priority) {
  return std::make_shared<logProxy>(std::move(log), priority);
}

Logger& Std() { return *stdLogger(); }

void SetLogger(std::shared_ptr<Logger> logger) {
  if (logger) stdLogger() = std::move(logger);  // an empty logger would leave Std() dangling
}

void SetLog(std::shared_ptr<LineLogger> log, Priority priority) { SetLogger(New(std::move(log), priority)); }

}  // namespace tileproxy::logging
