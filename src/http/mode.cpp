/*
 * Keeps the process's run mode in one atomic cell, filled from the environment and replaceable
 * later, and prints tagged debug lines only while that cell says debug.
 */
#include "http/mode.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "console/console.hpp"

namespace tileproxy::http {
namespace {

Mode modeFromEnvironment() {
  const char* raw = std::getenv(std::string(kModeEnv).c_str());
  std::string_view value = raw ? raw : "";
  // Unset and empty both mean debug; the match is exact, so "Release" ends the process.
  if (value.empty() || value == "debug") return Mode::Debug;
  if (value == "release") return Mode::Release;
  if (value == "test") return Mode::Test;
  std::string line = "[TILEPROXY] fatal: unknown run mode in ";
  line.append(kModeEnv).append(": \"").append(value).append("\" (use debug, release or test)\n");
  console::Err(line);
  // Ends at once with status 2, running no static destructors or atexit handlers, since static
  // initialization may still be under way.
  std::_Exit(2);
}

// A function-local static is set on first call, so another file's static initializer can ask for
// the mode whatever the initialization order.
std::atomic<Mode>& modeCell() {
  static std::atomic<Mode> mode{modeFromEnvironment()};
  return mode;
}

// Decide the mode while the process starts, before main, so a bad value stops it there.
[[maybe_unused]] const bool modeReadAtStart = (modeCell(), true);

std::string withTag(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(kDebugTag.size() + prefix.size() + text.size() + 1);
  line.append(kDebugTag).append(prefix).append(text);
  // The tag keeps line non-empty, so back() is valid even for empty text.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

Mode GetMode() { return modeCell().load(std::memory_order_relaxed); }
void SetMode(Mode mode) { modeCell().store(mode, std::memory_order_relaxed); }
bool IsDebugging() { return GetMode() == Mode::Debug; }

void DebugPrint(std::string_view text) {
  if (IsDebugging()) console::Out(withTag("", text));
}

void DebugPrintError(std::string_view text) {
  if (IsDebugging()) console::Err(withTag("[ERROR] ", text));
}

}  // namespace tileproxy::http
