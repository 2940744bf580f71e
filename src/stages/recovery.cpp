#include "stages/recovery.hpp"

#include <cerrno>
#include <chrono>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <system_error>

#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>

#include "console/console.hpp"
#include "stages/log_text.hpp"
#include "http/mode.hpp"
#include "stages/stack_trace.hpp"
#include "text/ascii.hpp"

namespace tileproxy::http {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

bool mentionsBrokenConnection(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

template <typename Code>
bool isBrokenConnection(const Code& code, const std::string& text, bool systemCategory) {
  return (systemCategory && (code.value() == EPIPE || code.value() == ECONNRESET)) || mentionsBrokenConnection(text);
}

// The report's own line logger: each entry is headed by the local date and
// time, and entries are written one at a time.
class PanicLogger {
 public:
  explicit PanicLogger(std::function<void(std::string_view)> output) : output_(std::move(output)) {}

  void Print(std::string_view message) {
    std::string entry = "\n\n";
    entry += kRed;
    AppendLocalTime(entry, std::chrono::system_clock::now(), false);
    entry += ' ';
    entry += message;
    if (entry.back() != '\n') entry += '\n';
    std::lock_guard<std::mutex> guard(mu_);
    if (output_) output_(entry);
    else console::Err(entry);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> output_;
};

// Runs inside the catch handler, so that the exception is still the one being handled.
void recover(PanicLogger& logger, Context& ctx) {
  // Take the thrower's frames first, before anything else can throw on this thread.
  StackTrace trace = CurrentExceptionTrace();
  PanicValue value = DescribePanic(std::current_exception());
  std::string message;
  if (value.brokenConnection) {
    message = value.text + "\n" + RequestHead(ctx.Req());
  } else {
    message = "[Recovery] ";
    AppendLocalTime(message, std::chrono::system_clock::now(), true);
    message += " panic recovered:\n";
    if (IsDebugging()) message += RequestHead(ctx.Req()) + "\n";
    message += value.text + "\n" + FormatStackTrace(trace);
  }
  message += kReset;
  logger.Print(message);

  if (value.brokenConnection) {
    // Nobody is listening: record it for the request log and close without an answer.
    ctx.Error(std::move(value.text));
    ctx.Response().dropConnection = true;
    ctx.Abort();
    return;
  }
  ctx.Status(500);
  ctx.WriteHeaderNow();
  ctx.Abort();
}

}  // namespace

PanicValue DescribePanic(std::exception_ptr panic) {
  PanicValue v;
  try {
    std::rethrow_exception(panic);
  } catch (const boost::system::system_error& e) {
    v.text = e.what();
    const auto& cat = e.code().category();
    v.brokenConnection = isBrokenConnection(e.code(), v.text,
                                            cat == boost::system::system_category() ||
                                                cat == boost::system::generic_category());
  } catch (const std::system_error& e) {
    v.text = e.what();
    const auto& cat = e.code().category();
    v.brokenConnection =
        isBrokenConnection(e.code(), v.text, cat == std::system_category() || cat == std::generic_category());
  } catch (const std::exception& e) {
    v.text = e.what();
  } catch (const char* text) {
    v.text = text ? text : "(null)";
  } catch (const std::string& text) {
    v.text = text;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    v.text = "exception of type " + (type ? boost::core::demangle(type->name()) : std::string("unknown"));
  }
  return v;
}

std::string RequestHead(const Request& request) {
  std::string head;
  head.append(request.method_string()).append(" ").append(request.target());
  head += " HTTP/" + std::to_string(request.version() / 10) + "." + std::to_string(request.version() % 10) + "\r\n";
  // Fields of one name are shown together, in the order the first of each came.
  const auto& fields = request.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    bool shown = false;
    for (size_t j = 0; j < i && !shown; ++j) shown = text::EqualsIgnoreCase(fields[j].name, fields[i].name);
    if (shown) continue;
    for (size_t k = i; k < fields.size(); ++k) {
      const FieldView& field = fields[k];
      if (!text::EqualsIgnoreCase(field.name, fields[i].name)) continue;
      // Credentials never reach the console, whatever the letter case of the name.
      if (text::EqualsIgnoreCase(field.name, "Authorization")) {
        head += "Authorization: *\r\n";
        continue;
      }
      head.append(field.name).append(": ").append(field.value).append("\r\n");
    }
  }
  head += "\r\n";
  return head;
}

Stage RecoveryStage() { return RecoveryStage(nullptr); }

Stage RecoveryStage(std::function<void(std::string_view)> output) {
  auto logger = std::make_shared<PanicLogger>(std::move(output));
  // Around the rest of the chain without a coroutine frame: caught runs in the
  // catch handler of whatever the rest threw.
  Stage::Around around;
  around.caught = [logger](Context& ctx) { recover(*logger, ctx); };
  return Stage::Wrap(std::move(around));
}

}  // namespace tileproxy::http
