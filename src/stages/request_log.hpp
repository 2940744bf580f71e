// The request log stage: times the rest of the chain on a monotonic clock and,
// after the handler has finished, writes one line per request in one write:
//   [TILEPROXY] 2006/01/02 - 15:04:05 | 200 |     1.234ms |       127.0.0.1 | GET     "/wmts/osm?x=1"
// followed by one "Error #NN: text" line (and "     Meta: value") per recorded error.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace tileproxy::http {

struct RequestLogOptions {
  // Receives each finished line (with its errors) in one call; console::Out when empty.
  std::function<void(std::string_view)> output;
  bool colour = false;  // ESC colour codes around the status and the method
};

// Writes on standard output; colour is decided once, here, by ColourWanted(1).
Stage RequestLogStage();
Stage RequestLogStage(RequestLogOptions options);

// Whether fd is a terminal and "TERM" is not "dumb".
bool ColourWanted(int fd);

// What one line shows.
struct LogEntry {
  std::chrono::system_clock::time_point timeStamp;
  int status = 0;
  std::chrono::nanoseconds latency{0};  // above a minute it is cut to whole seconds
  std::string_view clientIP;
  std::string_view method;
  std::string_view path;      // decoded
  std::string_view rawQuery;  // as received; joined to the path with "?" when not empty
  const std::vector<ErrorEntry>* errors = nullptr;
};

// Appends the whole line, tag and error lines included.
void AppendLogLine(std::string& out, const LogEntry& entry, bool colour);

// "Error #01: text\n" (and "     Meta: meta\n") per entry; nothing for none.
void AppendErrorsText(std::string& out, const std::vector<ErrorEntry>& errors);

// The first entry of X-Forwarded-For, else X-Real-Ip, both trimmed, else the
// host part of the peer address (IPv6 without brackets), else "".
std::string_view ClientIP(const Context& ctx);

// ESC sequences for a status and a method (without the ESC-free fallback).
std::string_view StatusColour(int status);
std::string_view MethodColour(std::string_view method);

}  // namespace tileproxy::http
