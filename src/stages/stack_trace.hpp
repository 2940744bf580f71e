// Stack traces for panic reports. Every C++ throw in the process records the
// thrower's frames in a slot of its thread (the runtime's throw entry point is
// interposed), so a report can show where an exception came from rather than
// where it was caught. Recording costs one unwind of at most kMaxFrames frames
// and no allocation; names and lines are only looked up when a trace is printed.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tileproxy::http {

struct StackTrace {
  static constexpr size_t kMaxFrames = 64;
  std::array<void*, kMaxFrames> frames{};  // return addresses, innermost first
  size_t size = 0;
};

// Call inside a catch handler: the frames recorded when the exception being
// handled was thrown, when it was thrown on this thread; otherwise the frames
// of the caller.
StackTrace CurrentExceptionTrace();

// The frames of the caller.
StackTrace CaptureTrace();

// Per frame a line "file:line (0xaddress)\n" and, when the source file can be
// read, "\tfunction: trimmed source line\n" ("???" for a line the file lacks).
std::string FormatStackTrace(const StackTrace& trace);

// A demangled function name without its namespaces, template arguments,
// parameter list and clone suffixes:
// "tileproxy::http::Server::Dispatch(tileproxy::http::Context&) const" -> "Server::Dispatch".
std::string ShortFunctionName(std::string_view demangled);

}  // namespace tileproxy::http
