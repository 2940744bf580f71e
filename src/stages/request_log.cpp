#include "stages/request_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "console/console.hpp"
#include "stages/log_text.hpp"
#include "http/mode.hpp"
#include "text/white_space.hpp"

namespace tileproxy::http {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// The host of "host:port" or "[v6]:port"; "" when it does not split that way.
std::string_view peerHost(std::string_view peer) {
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = peer.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return {};
    return host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string_view::npos) return {};  // an IPv6 address needs brackets
  return host;
}

void appendInt(std::string& out, long v) { out += std::to_string(v); }

// A three-digit status and the blank after it, in buf.
std::string_view statusCell(char (&buf)[4], int status) {
  buf[0] = static_cast<char>('0' + status / 100);
  buf[1] = static_cast<char>('0' + status / 10 % 10);
  buf[2] = static_cast<char>('0' + status % 10);
  buf[3] = ' ';
  return {buf, 4};
}

// " | " between two cells; with a colour code (colouring on), the code stands
// before the space: " |<code> ".
void appendBar(std::string& out, std::string_view colourCode) {
  if (colourCode.empty()) {
    out.append(" | ", 3);
    return;
  }
  out.append(" |", 2);
  out += colourCode;
  out.push_back(' ');
}

}  // namespace

bool ColourWanted(int fd) {
  if (!::isatty(fd)) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

void AppendErrorsText(std::string& out, const std::vector<ErrorEntry>& errors) {
  for (size_t i = 0; i < errors.size(); ++i) {
    out += "Error #";
    if (i + 1 < 10) out.push_back('0');
    appendInt(out, static_cast<long>(i + 1));
    out += ": ";
    out += errors[i].text;
    out.push_back('\n');
    if (errors[i].meta) {
      out += "     Meta: ";
      out += *errors[i].meta;
      out.push_back('\n');
    }
  }
}

namespace {

// The usual line (no colours, a three-digit status, ASCII address and method,
// nothing to escape in path or query), written in one piece: its length is
// known up front, so the pieces go straight into place.
bool putPlainLine(std::string& out, const LogEntry& e, std::chrono::nanoseconds latency) {
  if (e.status < 100 || e.status > 999 || !IsAscii(e.clientIP) || !IsAscii(e.method) || !QuotesAsIs(e.path) ||
      !QuotesAsIs(e.rawQuery))
    return false;
  char spanBuf[40];
  std::string_view span = DurationInto(spanBuf, latency);
  // Its one byte outside ASCII is the micro sign (two bytes, one character) of "µs".
  size_t spanChars = span.size() - (span.size() >= 3 && span[span.size() - 3] == '\xC2' ? 1 : 0);
  std::string_view time = LocalTimeText(e.timeStamp, true);
  auto padTo = [](size_t chars, size_t width) { return chars < width ? width - chars : 0; };
  const size_t spanPad = padTo(spanChars, 13), ipPad = padTo(e.clientIP.size(), 15),
               methodPad = padTo(e.method.size(), 7);
  const size_t total = kLogTag.size() + time.size() + 3 + 4 + 2 + spanPad + span.size() + 3 + ipPad +
                       e.clientIP.size() + 3 + e.method.size() + methodPad + 3 + e.path.size() +
                       (e.rawQuery.empty() ? 0 : 1 + e.rawQuery.size()) + 2;
  const size_t at = out.size();
  out.resize(at + total);
  char* w = out.data() + at;
  auto put = [&w](std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  auto blanks = [&w](size_t n) {
    std::memset(w, ' ', n);
    w += n;
  };
  put(kLogTag);
  put(time);
  put(" | ");
  char digits[4];
  put(statusCell(digits, e.status));
  put("| ");
  blanks(spanPad);
  put(span);
  put(" | ");
  blanks(ipPad);
  put(e.clientIP);
  put(" | ");
  put(e.method);
  blanks(methodPad);
  put("  \"");
  put(e.path);
  if (!e.rawQuery.empty()) {
    *w++ = '?';
    put(e.rawQuery);
  }
  put("\"\n");
  return true;
}

}  // namespace

void AppendLogLine(std::string& out, const LogEntry& e, bool colour) {
  std::chrono::nanoseconds latency = e.latency;
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  if (!colour && putPlainLine(out, e, latency)) {
    if (e.errors) AppendErrorsText(out, *e.errors);
    return;
  }

  out += kLogTag;
  AppendLocalTime(out, e.timeStamp, true);
  // The fixed pieces go in whole: a piece per append, not a byte.
  appendBar(out, colour ? StatusColour(e.status) : std::string_view());
  // "%3d": right-aligned in three places (statuses are three digits, but any int prints whole).
  if (e.status >= 100 && e.status <= 999) {
    char digits[4];
    out += statusCell(digits, e.status);
  } else {
    std::string number = std::to_string(e.status);
    if (number.size() < 3) out.append(3 - number.size(), ' ');
    out += number;
    out.push_back(' ');
  }
  if (colour) out += kReset;
  out.append("| ", 2);
  std::string spanText;  // at most 15 bytes: stays in the string's own buffer
  AppendDuration(spanText, latency);
  AppendPadLeft(out, spanText, 13);
  out.append(" | ", 3);
  AppendPadLeft(out, e.clientIP, 15);
  appendBar(out, colour ? MethodColour(e.method) : std::string_view());
  AppendPadRight(out, e.method, 7);
  if (colour) {
    out.push_back(' ');
    out += kReset;
    out.append(" \"", 2);
  } else {
    out.append("  \"", 3);
  }
  // "?" is ASCII, so quoting path and query apart equals quoting them joined.
  AppendQuotedInner(out, e.path);
  if (!e.rawQuery.empty()) {
    out.push_back('?');
    AppendQuotedInner(out, e.rawQuery);
  }
  out.append("\"\n", 2);
  if (e.errors) AppendErrorsText(out, *e.errors);
}

std::string_view ClientIP(const Context& ctx) {
  std::string_view fwd = ctx.GetHeader("X-Forwarded-For");
  std::string_view ip = text::TrimWhiteSpace(fwd.substr(0, fwd.find(',')));
  if (!ip.empty()) return ip;
  ip = text::TrimWhiteSpace(ctx.GetHeader("X-Real-Ip"));
  if (!ip.empty()) return ip;
  return peerHost(ctx.PeerAddress());
}

Stage RequestLogStage() {
  RequestLogOptions options;
  options.colour = ColourWanted(1);
  return RequestLogStage(std::move(options));
}

Stage RequestLogStage(RequestLogOptions options) {
  auto opts = std::make_shared<const RequestLogOptions>(std::move(options));
  // Around the rest of the chain without a coroutine frame: the start time
  // goes from enter to leave as the wrap's word.
  Stage::Around around;
  around.enter = [](Context&) {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  };
  around.leave = [opts](Context& ctx, uint64_t startTicks) {
    auto end = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point start{
        std::chrono::steady_clock::duration(static_cast<std::chrono::steady_clock::rep>(startTicks))};

    LogEntry e;
    e.timeStamp = std::chrono::system_clock::now();
    e.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    e.status = ctx.StatusCode();
    e.clientIP = ClientIP(ctx);
    e.method = ctx.Method();
    e.path = ctx.Path();
    e.rawQuery = ctx.RawQuery();
    e.errors = &ctx.Response().errors;

    // One buffer per thread, kept between requests: no allocation per line.
    thread_local std::string line;
    line.clear();
    AppendLogLine(line, e, opts->colour);
    if (opts->output) opts->output(line);
    else console::Out(line);
    if (line.capacity() > 64 * 1024) std::string().swap(line);
  };
  return Stage::Wrap(std::move(around));
}

}  // namespace tileproxy::http
