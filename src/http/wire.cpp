#include "http/wire.hpp"

#include <charconv>
#include <cstring>
#include <ctime>

#include "http/asio.hpp"
#include "files/sniff.hpp"

namespace tileproxy::http {
namespace {

// The fields the server handles itself. Names in the map are canonical, so an
// exact comparison suffices, and the length picks the one candidate to compare.
enum class Field { Other, Date, Connection, ContentType, ContentLength, TransferEncoding };

Field classify(std::string_view name) {
  switch (name.size()) {
    case 4: return name == "Date" ? Field::Date : Field::Other;
    case 10: return name == "Connection" ? Field::Connection : Field::Other;
    case 12: return name == "Content-Type" ? Field::ContentType : Field::Other;
    case 14: return name == "Content-Length" ? Field::ContentLength : Field::Other;
    case 17: return name == "Transfer-Encoding" ? Field::TransferEncoding : Field::Other;
    default: return Field::Other;
  }
}

// Copies s to p and returns the end. Inlined, a literal becomes a few stores.
inline char* put(char* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());  // an empty view may hold no pointer
  return p + s.size();
}

inline char* putLine(char* p, std::string_view name, std::string_view value) {
  p = put(p, name);
  *p++ = ':';
  *p++ = ' ';
  p = put(p, value);
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

constexpr size_t kMaxDigits = 20;  // of a uint64_t
constexpr size_t kDateMax = 39;    // what CurrentHTTPDate's buffer holds

}  // namespace

std::string_view ReasonPhrase(int status) {
  auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  std::string_view r(reason.data(), reason.size());
  return r == "<unknown-status>" ? std::string_view() : r;
}

std::string_view CurrentHTTPDate() {
  thread_local time_t cachedAt = -1;
  thread_local char text[kDateMax + 1];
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

uint64_t SerializeHead(ResponseState& r, const HeadOptions& opt, std::string& out) {
  int status = StatusSent(r);
  bool allowsBody = StatusAllowsBody(status);

  uint64_t bodySize = r.stream ? r.stream->Size() : r.body.size();
  if (!allowsBody) bodySize = 0;

  auto fields = r.header.Entries();
  std::string_view reason = status == 200 ? std::string_view("OK") : ReasonPhrase(status);

  // The head is sized once and written through a pointer: no growth and no
  // append calls on the way. The bound covers every field the server may add
  // but a sniffed "Content-Type", which is rare and makes room for itself.
  constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
  constexpr size_t kDateLine = 6 + kDateMax + 2, kLengthLine = 16 + kMaxDigits + 2;
  size_t bound = 9 + 3 + 1 + reason.size() + 2 + kDateLine + kLengthLine + kKeepAlive.size() + 2;
  for (const auto& [name, value] : fields) bound += name.size() + value.size() + 4;

  size_t start = out.size();
  out.resize(start + bound);
  char* p = out.data() + start;

  p = put(p, opt.http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  *p++ = static_cast<char>('0' + status / 100);  // StatusSent gives three digits
  *p++ = static_cast<char>('0' + status / 10 % 10);
  *p++ = static_cast<char>('0' + status % 10);
  *p++ = ' ';
  p = put(p, reason);
  p = put(p, "\r\n");

  bool haveDate = false, haveLength = false, haveType = false;
  for (const auto& [name, value] : fields) {
    switch (classify(name)) {
      case Field::ContentLength:
        // The real body decides; a handler's count only stands for HEAD, which sends none.
        if (!opt.head || haveLength || !allowsBody) continue;
        haveLength = true;
        break;
      case Field::Connection:
      case Field::TransferEncoding:
        continue;  // framing is the server's business
      case Field::Date:
        haveDate = true;
        break;
      case Field::ContentType:
        haveType = true;
        break;
      case Field::Other:
        break;
    }
    p = putLine(p, name, value);
  }
  if (!haveDate) p = putLine(p, "Date", CurrentHTTPDate());
  if (allowsBody && !haveType && !r.body.empty()) {
    std::string_view sniffed = DetectContentType(std::string_view(r.body).substr(0, 512));
    size_t used = static_cast<size_t>(p - out.data());
    out.resize(used + 14 + sniffed.size() + 2 + kLengthLine + kKeepAlive.size() + 2);
    p = putLine(out.data() + used, "Content-Type", sniffed);
  }
  if (allowsBody && !haveLength) {
    p = put(p, "Content-Length: ");
    p = std::to_chars(p, p + kMaxDigits, bodySize).ptr;
    p = put(p, "\r\n");
  }
  if (!opt.keepAlive) p = put(p, "Connection: close\r\n");
  else if (opt.http10) p = put(p, kKeepAlive);
  p = put(p, "\r\n");
  out.resize(static_cast<size_t>(p - out.data()));
  return opt.head ? 0 : bodySize;
}

}  // namespace tileproxy::http
