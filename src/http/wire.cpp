#include "http/wire.hpp"

#include <charconv>
#include <ctime>

#include "http/asio.hpp"
#include "files/sniff.hpp"

namespace tileproxy::http {
namespace {

void appendNumber(std::string& out, uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

bool StatusAllowsBody(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string_view ReasonPhrase(int status) {
  auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  std::string_view r(reason.data(), reason.size());
  return r == "<unknown-status>" ? std::string_view() : r;
}

std::string_view CurrentHTTPDate() {
  thread_local time_t cachedAt = -1;
  thread_local char text[40];
  thread_local size_t length = 0;
  time_t now = std::time(nullptr);
  if (now != cachedAt) {
    struct tm tm;
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = now;
  }
  return {text, length};
}

int StatusSent(const ResponseState& r) {
  int status = r.written ? r.committedStatus : r.status;
  return status < 100 || status > 999 ? 500 : status;
}

uint64_t SerializeHead(ResponseState& r, const HeadOptions& opt, std::string& out) {
  int status = StatusSent(r);
  bool allowsBody = StatusAllowsBody(status);

  uint64_t bodySize = r.stream ? r.stream->Size() : r.body.size();
  if (!allowsBody) bodySize = 0;

  out.append(opt.http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  out.append(ReasonPhrase(status));
  out.append("\r\n");

  bool haveDate = false, haveLength = false, haveType = false;
  for (const auto& [name, value] : r.header.Entries()) {
    if (name == "Content-Length") {
      // The real body decides; a handler's count only stands for HEAD, which sends none.
      if (!opt.head || haveLength || !allowsBody) continue;
      haveLength = true;
    } else if (name == "Connection" || name == "Transfer-Encoding") {
      continue;  // framing is the server's business
    }
    if (name == "Date") haveDate = true;
    if (name == "Content-Type") haveType = true;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!haveDate) out.append("Date: ").append(CurrentHTTPDate()).append("\r\n");
  if (allowsBody && !haveType && !r.body.empty()) {
    out.append("Content-Type: ").append(DetectContentType(std::string_view(r.body).substr(0, 512))).append("\r\n");
  }
  if (allowsBody && !haveLength) {
    out.append("Content-Length: ");
    appendNumber(out, bodySize);
    out.append("\r\n");
  }
  if (!opt.keepAlive) out.append("Connection: close\r\n");
  else if (opt.http10) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return opt.head ? 0 : bodySize;
}

}  // namespace tileproxy::http
