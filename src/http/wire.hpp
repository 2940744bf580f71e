// Serialising a response head: status line, the handler's fields, and the
// fields the server adds itself ("Date", "Content-Length", "Content-Type" by
// sniffing, "Connection").
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace tileproxy::http {

struct HeadOptions {
  bool head = false;       // a HEAD request: the body is not sent
  bool keepAlive = true;   // the connection stays open afterwards
  bool http10 = false;     // answer an HTTP/1.0 client
};

// Whether a response with this status may carry a body.
inline bool StatusAllowsBody(int status) { return !(status < 200 || status == 204 || status == 304); }

// The status the head of `r` carries: the committed one, else the pending one;
// 500 for a value no status line can hold.
inline int StatusSent(const ResponseState& r) {
  int status = r.written ? r.committedStatus : r.status;
  return status < 100 || status > 999 ? 500 : status;
}

// Appends the head of `r` to out and returns how many body bytes follow.
uint64_t SerializeHead(ResponseState& r, const HeadOptions& opt, std::string& out);

// "Sun, 06 Nov 1994 08:49:37 GMT" for now, recomputed once a second per thread.
std::string_view CurrentHTTPDate();

// Reason phrase of a status, "" for one without a standard phrase.
std::string_view ReasonPhrase(int status);

}  // namespace tileproxy::http
