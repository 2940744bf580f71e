#include "http/wire.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "http/asio.hpp"
#include "http/sniff.hpp"

namespace tileproxy::http {
namespace {

// The fields the server handles itself. Names in the map are canonical, so an
// exact comparison suffices, and the length picks the one candidate to compare.
enum class Field { Other, Date, Connection, ContentType, ContentLength, TransferEncoding };

// Inlining is forced on these small helpers: GCC's -O2 leaves them as calls
// on the per-answer path, where a call costs as much as their work.
#define TILEPROXY_INLINE [[gnu::always_inline]] inline

TILEPROXY_INLINE Field classify(std::string_view name) {
  switch (name.size()) {
    case 4: return name == "Date" ? Field::Date : Field::Other;
    case 10: return name == "Connection" ? Field::Connection : Field::Other;
    case 12: return name == "Content-Type" ? Field::ContentType : Field::Other;
    case 14: return name == "Content-Length" ? Field::ContentLength : Field::Other;
    case 17: return name == "Transfer-Encoding" ? Field::TransferEncoding : Field::Other;
    default: return Field::Other;
  }
}

// Copies s to p and returns the end. Inlined, a literal becomes a few stores;
// the short texts of a head (names, values, the date) are copied with two
// overlapping loads and stores instead of a call to memcpy.
TILEPROXY_INLINE char* put(char* p, std::string_view s) {
  const char* from = s.data();
  size_t n = s.size();
  auto copy = [&](auto word) {
    constexpr size_t w = sizeof word;
    std::memcpy(&word, from, w);
    std::memcpy(p, &word, w);
    std::memcpy(&word, from + n - w, w);
    std::memcpy(p + n - w, &word, w);
  };
  if (n >= 8 && n <= 16) copy(uint64_t{});
  else if (n >= 4 && n < 8) copy(uint32_t{});
  else if (n > 16 && n <= 32) copy(std::array<uint64_t, 2>{});
  else if (n != 0) std::memcpy(p, from, n);  // an empty view may hold no pointer
  return p + n;
}

TILEPROXY_INLINE char* putLine(char* p, std::string_view name, std::string_view value) {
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

namespace {

// Decimal digits, two at a time from a table, written backwards into a
// scratch buffer and copied once.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

TILEPROXY_INLINE char* putNumber(char* p, uint64_t n) {
  char digits[kMaxDigits];
  char* end = digits + kMaxDigits;
  char* first = end;
  while (n >= 100) {
    const char* pair = &kDigitPairs[2 * (n % 100)];
    n /= 100;
    first -= 2;
    first[0] = pair[0];
    first[1] = pair[1];
  }
  if (n >= 10) {
    first -= 2;
    first[0] = kDigitPairs[2 * n];
    first[1] = kDigitPairs[2 * n + 1];
  } else {
    *--first = static_cast<char>('0' + n);
  }
  return put(p, std::string_view(first, static_cast<size_t>(end - first)));
}

constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";

// What the head needs decided before it is written: the sniffed type, and an
// upper bound of its length.
struct HeadPlan {
  int status;
  bool allowsBody;
  uint64_t bodySize;
  std::string_view reason;
  bool sniff = false;
  std::string_view sniffed;
  size_t bound = 0;
};

HeadPlan planHead(const ResponseState& r) {
  HeadPlan plan;
  plan.status = StatusSent(r);
  plan.allowsBody = StatusAllowsBody(plan.status);
  plan.bodySize = !plan.allowsBody ? 0 : r.stream ? r.stream->Size() : r.body.size();
  plan.reason = plan.status == 200 ? std::string_view("OK") : ReasonPhrase(plan.status);

  size_t bound = 9 + 3 + 1 + plan.reason.size() + 2;
  bool haveType = false;
  for (const auto& [name, value] : r.header.Entries()) {
    bound += name.size() + value.size() + 4;
    haveType = haveType || classify(name) == Field::ContentType;
  }
  // Only a body held in memory is sniffed: a rare answer without its own type.
  plan.sniff = plan.allowsBody && !haveType && !r.body.empty();
  if (plan.sniff) plan.sniffed = DetectContentType(std::string_view(r.body).substr(0, 512));
  bound += (6 + kDateMax + 2) + (14 + plan.sniffed.size() + 2) + (16 + kMaxDigits + 2) + kKeepAlive.size() + 2;
  plan.bound = bound;
  return plan;
}

// Writes the head planned for r at p, which has room for plan.bound bytes;
// returns its end.
char* writeHead(char* p, const HeadPlan& plan, const ResponseState& r, const HeadOptions& opt) {
  int status = plan.status;
  p = put(p, opt.http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  if (status == 200) {
    p = put(p, "200 OK\r\n");  // nearly every answer: no digits to work out
  } else {
    *p++ = static_cast<char>('0' + status / 100);  // StatusSent gives three digits
    *p++ = static_cast<char>('0' + status / 10 % 10);
    *p++ = static_cast<char>('0' + status % 10);
    *p++ = ' ';
    p = put(p, plan.reason);
    p = put(p, "\r\n");
  }

  bool haveDate = false, haveLength = false;
  for (const auto& [name, value] : r.header.Entries()) {
    switch (classify(name)) {
      case Field::ContentLength:
        // The real body decides; a handler's count only stands for HEAD, which sends none.
        if (!opt.head || haveLength || !plan.allowsBody) continue;
        haveLength = true;
        break;
      case Field::Connection:
      case Field::TransferEncoding:
        continue;  // framing is the server's business
      case Field::Date:
        haveDate = true;
        break;
      case Field::ContentType:
      case Field::Other:
        break;
    }
    p = putLine(p, name, value);
  }
  if (!haveDate) p = putLine(p, "Date", CurrentHTTPDate());
  if (plan.sniff) p = putLine(p, "Content-Type", plan.sniffed);
  if (plan.allowsBody && !haveLength) {
    p = put(p, "Content-Length: ");
    p = putNumber(p, plan.bodySize);
    p = put(p, "\r\n");
  }
  if (!opt.keepAlive) p = put(p, "Connection: close\r\n");
  else if (opt.http10) p = put(p, kKeepAlive);
  return put(p, "\r\n");
}

}  // namespace

uint64_t SerializeHead(ResponseState& r, const HeadOptions& opt, std::string& out) {
  HeadPlan plan = planHead(r);
  // Sized once from the bound and written through a pointer: no growth and no
  // append calls on the way.
  size_t start = out.size();
  out.resize(start + plan.bound);
  char* end = writeHead(out.data() + start, plan, r, opt);
  out.resize(static_cast<size_t>(end - out.data()));
  return opt.head ? 0 : plan.bodySize;
}

#undef TILEPROXY_INLINE

}  // namespace tileproxy::http
