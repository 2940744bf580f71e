// The server's run mode, read once from TILEPROXY_MODE before main runs, and the
// debug notices that only debug mode prints on standard output.
#pragma once
#include <string_view>

namespace tileproxy::http {

enum class Mode { Debug, Release, Test };

inline constexpr std::string_view kModeEnv = "TILEPROXY_MODE";
inline constexpr std::string_view kLogTag = "[TILEPROXY] ";
inline constexpr std::string_view kDebugTag = "[TILEPROXY-debug] ";

Mode GetMode();
void SetMode(Mode mode);
bool IsDebugging();

// Writes "[TILEPROXY-debug] " + text on standard output in debug mode, adding a
// line break when the text has none at its end.
void DebugPrint(std::string_view text);

// Same shape on standard error: "[TILEPROXY-debug] [ERROR] " + text, debug mode only.
void DebugPrintError(std::string_view text);

}  // namespace tileproxy::http
