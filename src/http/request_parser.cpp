#include "http/request_parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tileproxy::http {
namespace {

// tchar of RFC 9110 section 5.6.2.
constexpr bool isTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// unreserved / sub-delims of RFC 3986: what a reg-name holds besides escapes.
constexpr bool isRegNameByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

struct CharTable {
  bool tchar[256]{};
  bool value[256]{};    // field-vchar, SP, HTAB
  bool regName[256]{};  // unreserved and sub-delims
  constexpr CharTable() {
    for (int c = 0; c < 256; ++c) {
      tchar[c] = isTchar(static_cast<unsigned char>(c));
      value[c] = c == ' ' || c == '\t' || (c > 0x20 && c != 0x7F);
      regName[c] = isRegNameByte(static_cast<unsigned char>(c));
    }
  }
};
constexpr CharTable kChars;

bool isOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

// Leading white space only: BWS in a chunk extension comes before ";" and "=".
std::string_view skipOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  return s;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kChars.tchar[c]) return false;
  return true;
}

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Mostly the letter cases agree too: lower() only where they don't.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Calls each(element) for every comma-separated element, trimmed; empty ones too.
template <typename Each>
bool forEachElement(std::string_view list, Each each) {
  for (;;) {
    size_t comma = list.find(',');
    if (!each(trimOWS(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Framing fields met so far (RequestHead::seen_).
enum : uint8_t {
  kSeenLength = 1,
  kSeenChunkedLast = 2,
  kSeenTE = 4,
  kSeenManyTE = 8,
  kSeenClose = 16,
  kSeenKeepAlive = 32,
  kSeenHost = 64,
  kSeenBadHost = 128,  // a second Host, or one that is no host and port
};

ParseResult refuse(int status) { return {ParseStatus::Refused, 0, status}; }

// Eight bytes as one word, the first byte lowest, whatever the machine's
// byte order (for isName's compares).
uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;

// Sixteen bytes compared at once: GCC and Clang lower these vector types to
// SSE2 or NEON (or to plain code elsewhere). A compare gives 0xFF in each
// byte where it holds. Lines are long runs of ordinary bytes, so the scans
// below skip them sixteen at a time and look at single bytes only where
// something other than a name's or a value's usual bytes stands.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Mask16 = signed char __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// One bit per byte of m (each 0 or 0xFF), the first byte lowest.
unsigned bitsOf(Mask16 m) {
#if defined(__SSE2__)
  return static_cast<unsigned>(__builtin_ia32_pmovmskb128(reinterpret_cast<char __attribute__((vector_size(16)))>(m)));
#else
  unsigned bits = 0;
  for (unsigned k = 0; k < 16; ++k) bits |= (m[k] & 1u) << k;
  return bits;
#endif
}

// Skips from i the bytes that surely belong to a field name: letters and
// '-', which most names are made of. Where it stops, the exact tchar check
// takes over.
size_t skipNameBytes(const char* data, size_t i, size_t limit) {
  for (; i + 16 <= limit; i += 16) {
    Bytes16 v = load16(data + i);
    // A range check as one unsigned compare: c - low <= high - low.
    Bytes16 letter = (v | 0x20) - 'a';
    Mask16 usual = (letter <= 'z' - 'a') | (v == '-');
    if (unsigned odd = bitsOf(usual) ^ 0xFFFFu) return i + static_cast<unsigned>(std::countr_zero(odd));
  }
  return i;
}

// Where the first byte of [i, limit) that is below `below` or DEL stands, or
// limit: with below 0x20 the first control byte of a value, with 0x21 also
// the SP that ends the request target. Inlined into each line scan: a call
// per line costs as much as a block.
template <unsigned char below>
[[gnu::always_inline]] inline size_t findBelowOrDel(const char* data, size_t i, size_t limit) {
  auto stops = [data](size_t at) {
    Bytes16 v = load16(data + at);
    return bitsOf((v < below) | (v == 0x7F));
  };
  for (; i + 16 <= limit; i += 16) {
    if (unsigned b = stops(i)) return i + static_cast<unsigned>(std::countr_zero(b));
  }
  if (i < limit && limit >= 16) {
    // The rest is shorter than sixteen bytes: the last sixteen before limit,
    // without the bits of those before i.
    size_t at = limit - 16;
    unsigned b = stops(at) >> (i - at);
    return b ? i + static_cast<unsigned>(std::countr_zero(b)) : limit;
  }
  while (i < limit && static_cast<unsigned char>(data[i]) >= below && data[i] != 0x7F) ++i;
  return i;
}

[[gnu::always_inline]] inline size_t findControl(const char* data, size_t i, size_t limit) {
  return findBelowOrDel<0x20>(data, i, limit);
}

// --- Host (RFC 9112 section 3.2: uri-host [ ":" port ], RFC 3986 section 3.2.2) ---

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// dec-octet "." dec-octet "." dec-octet "." dec-octet, no leading zeros.
bool isIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    size_t n = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    if (v > 255) return false;
    s.remove_prefix(n);
    if (part < 3) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

// Eight groups of one to four hex digits, or fewer with one "::" standing
// for the rest; the last two groups may be written as an IPv4 address.
bool isIPv6(std::string_view s) {
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && isHex(s[j]) && j - i < 5) ++j;
    if (j < s.size() && s[j] == '.') {
      if (!isIPv4(s.substr(i))) return false;
      groups += 2;
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    if (++i == s.size()) return false;  // a lone ':' at the end
    if (s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] | 0x20) != 'v') return false;
  size_t i = 1;
  while (i < s.size() && isHex(s[i])) ++i;
  if (i == 1 || i == s.size() || s[i] != '.' || ++i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!kChars.regName[static_cast<unsigned char>(s[i])] && s[i] != ':') return false;
  return true;
}

bool isHostField(std::string_view value) {
  size_t i = 0;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = value.substr(1, close - 1);
    if (!isIPv6(literal) && !isIPvFuture(literal)) return false;
    i = close + 1;
  } else {
    // reg-name, which takes an IPv4 address too; it may be empty. Four bytes
    // a turn while they are all plain ones.
    const unsigned char* v = reinterpret_cast<const unsigned char*>(value.data());
    while (i + 4 <= value.size() &&
           (kChars.regName[v[i]] & kChars.regName[v[i + 1]] & kChars.regName[v[i + 2]] & kChars.regName[v[i + 3]]))
      i += 4;
    while (i < value.size()) {
      if (kChars.regName[static_cast<unsigned char>(value[i])]) {
        ++i;
        continue;
      }
      if (value[i] != '%') break;
      if (i + 2 >= value.size() || !isHex(value[i + 1]) || !isHex(value[i + 2])) return false;
      i += 3;
    }
  }
  if (i == value.size()) return true;
  if (value[i] != ':') return false;
  for (++i; i < value.size(); ++i)
    if (!isDigit(value[i])) return false;
  return true;
}

// Whether name, a token, is "Host" in any letter case, in one compare: OR
// 0x20 turns only letters into these four bytes.
bool isHostName(std::string_view name) {
  if (name.size() != 4) return false;
  uint32_t w, host;
  std::memcpy(&w, name.data(), 4);
  std::memcpy(&host, "host", 4);
  return (w | 0x20202020u) == host;
}

// A Host field of the head: one at most, and a valid one. Judged with the
// whole head (finish), after the framing, whose refusals come first.
void applyHost(std::string_view value, RequestHead& head) {
  if ((head.seen_ & kSeenHost) || !isHostField(value)) head.seen_ |= kSeenBadHost;
  if (!(head.seen_ & kSeenHost)) head.host = value;
  head.seen_ |= kSeenHost;
}

// request-line = method SP request-target SP HTTP-version, without its CRLF.
bool parseRequestLine(std::string_view line, RequestHead& head) {
  // The scans stop at the CR after the line at the latest, which is neither
  // a tchar nor a visible byte.
  const char* data = line.data();
  size_t sp = 0;
  while (kChars.tchar[static_cast<unsigned char>(data[sp])]) ++sp;
  if (sp == 0 || sp == line.size() || data[sp] != ' ') return false;
  head.method = line.substr(0, sp);
  size_t end = findBelowOrDel<0x21>(data, sp + 1, line.size());
  if (end == sp + 1 || end == line.size() || data[end] != ' ') return false;
  head.target = line.substr(sp + 1, end - sp - 1);
  std::string_view version = line.substr(end + 1);
  if (version == "HTTP/1.1") head.version = 11;
  else if (version == "HTTP/1.0") head.version = 10;
  else return false;
  return true;
}

// Whether every byte of s may stand in a field value: sixteen at a time up to
// each control byte, which must be HTAB.
bool valueBytes(std::string_view s) {
  for (size_t i = 0;; ++i) {
    i = findControl(s.data(), i, s.size());
    if (i == s.size()) return true;
    if (s[i] != '\t') return false;
  }
}

// Whether name, a token, is word (lower case, '-' and letters, as long as
// name) in any letter case, a word of eight bytes at a time. OR 0x20 lower-cases
// a letter; the only other byte it turns into a lower-case letter or '-' is
// CR (to '-'), which no token holds, so the compare is exact. Both are at
// least eight bytes long.
bool isName(std::string_view name, std::string_view word) {
  if (name.size() != word.size()) return false;
  const size_t n = name.size();
  for (size_t i = 0;; i += 8) {
    size_t at = i + 8 <= n ? i : n - 8;  // the last word overlaps the one before
    if ((loadWord(name.data() + at) | 0x20 * kOnes) != loadWord(word.data() + at)) return false;
    if (at + 8 >= n) return true;
  }
}


// Only names of these lengths and first letters can be framing fields: most
// fields are passed over with two tests.
constexpr uint32_t kFramingLengths = 1u << 4 | 1u << 10 | 1u << 14 | 1u << 16 | 1u << 17;
constexpr uint32_t kFramingFirsts = 1u << ('c' & 31) | 1u << ('h' & 31) | 1u << ('p' & 31) | 1u << ('t' & 31);
bool mayFrame(std::string_view name) {
  return name.size() < 32 && (kFramingLengths >> name.size() & 1) && (kFramingFirsts >> (name[0] & 31) & 1);
}

// What the framing fields say (Connection, Proxy-Connection, Content-Length,
// Transfer-Encoding), added to head.seen_, and the Host. Returns 0 or the
// refusal's status.
int applyFraming(std::string_view name, std::string_view value, RequestHead& head) {
  switch (name.size()) {
    case 4:  // Host
      if (isHostName(name)) applyHost(value, head);
      break;
    case 10:  // Connection
    case 16:  // Proxy-Connection
      if (isName(name, "connection") || isName(name, "proxy-connection")) {
        bool connection = name.size() == 10;
        // What a browser sends, told at once; a value holds no CR, so isName's
        // compare is exact here too.
        if (isName(value, "keep-alive")) {
          if (connection) head.seen_ |= kSeenKeepAlive;
          break;
        }
        bool ok = forEachElement(value, [&](std::string_view e) {
          if (e.empty()) return true;
          if (!isToken(e)) return false;
          if (connection && iequals(e, "close")) head.seen_ |= kSeenClose;
          if (connection && iequals(e, "keep-alive")) head.seen_ |= kSeenKeepAlive;
          return true;
        });
        if (!ok) return 400;
      }
      break;
    case 14:  // Content-Length
      if (isName(name, "content-length")) {
        if (head.seen_ & kSeenChunkedLast) return 400;  // conflicting framing
        bool have = head.seen_ & kSeenLength;
        uint64_t length = head.contentLength;
        bool ok = forEachElement(value, [&](std::string_view e) {
          uint64_t v;
          if (!parseDecimal(e, v)) return false;
          if (have && v != length) return false;  // differing lengths: which one frames the body?
          have = true;
          length = v;
          return true;
        });
        if (!ok) return 400;
        head.contentLength = length;
        head.seen_ |= kSeenLength;
      }
      break;
    case 17:  // Transfer-Encoding
      if (isName(name, "transfer-encoding")) {
        if (head.seen_ & (kSeenLength | kSeenChunkedLast)) return 501;
        if (head.seen_ & kSeenTE) head.seen_ |= kSeenManyTE;
        head.seen_ |= kSeenTE;
        size_t comma = value.rfind(',');
        std::string_view last = trimOWS(comma == std::string_view::npos ? value : value.substr(comma + 1));
        if (iequals(last, "chunked")) head.seen_ |= kSeenChunkedLast;
      }
      break;
    default:
      break;
  }
  return 0;
}

// A trailer field line (without its CRLF), checked as a head's field line is
// and then dropped. Returns 0 or the refusal's status.
int checkTrailerField(std::string_view line, RequestHead& scratch) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return 400;
  std::string_view value = line.substr(colon + 1);
  if (!valueBytes(value)) return 400;
  return applyFraming(line.substr(0, colon), trimOWS(value), scratch);
}

enum class Line : uint8_t { Whole, Bad, Unfinished };

// A line that broke the grammar at i is judged only once it is whole, as a
// client may still be sending it: its LF within the limit makes it a bad
// line, none yet leaves it unfinished. No LF comes before i: the scans stop
// at the first control byte.
Line badOnceWhole(const char* data, size_t i, size_t limit) {
  return std::memchr(data + i, '\n', limit - i) ? Line::Bad : Line::Unfinished;
}

// field-line = field-name ":" OWS field-value OWS CRLF, at pos, in one pass:
// the name by the tchar table up to ":", the value up to the first control
// byte (sixteen at a time), where CRLF ends it and HTAB is part of it. Whole:
// field holds the name and the trimmed value, next is where the next line begins.
Line scanField(const char* data, size_t pos, size_t limit, FieldView& field, size_t& next) {
  size_t i = skipNameBytes(data, pos, limit);
  while (i < limit && kChars.tchar[static_cast<unsigned char>(data[i])]) ++i;
  if (i == limit) return Line::Unfinished;
  if (data[i] != ':' || i == pos) return badOnceWhole(data, i, limit);
  field.name = {data + pos, i - pos};
  size_t valueStart = ++i;
  for (;;) {
    i = findControl(data, i, limit);
    if (i == limit) return Line::Unfinished;
    if (data[i] != '\t') break;
    ++i;
  }
  if (data[i] != '\r' || i + 1 == limit || data[i + 1] != '\n') return badOnceWhole(data, i, limit);
  // OWS trimmed without bounds checks: the CR at i stops the one, the ':'
  // before valueStart the other.
  valueStart += data[valueStart] == ' ';  // the usual one SP, then any more
  while (isOWS(data[valueStart])) ++valueStart;
  size_t valueEnd = i;
  while (isOWS(data[valueEnd - 1])) --valueEnd;
  if (valueEnd < valueStart) valueEnd = valueStart;  // all of it OWS: both met
  field.value = {data + valueStart, valueEnd - valueStart};
  next = i + 2;
  return Line::Whole;
}

// The head is complete: decide the body's framing and the connection's fate.
ParseResult finish(RequestHead& head, size_t consumed) {
  head.hasTransferEncoding = head.seen_ & kSeenTE;
  if (head.hasTransferEncoding) {
    // Only chunked framing is understood; any other coding can't be undone here.
    const FieldView* te = head.Find("transfer-encoding");
    if ((head.seen_ & kSeenManyTE) || !iequals(te->value, "chunked")) return refuse(501);
    head.framing = BodyFraming::Chunked;
  } else if (head.seen_ & kSeenLength) {
    if (head.contentLength > kBodyLimit) return refuse(413);
    head.framing = head.contentLength > 0 ? BodyFraming::Length : BodyFraming::None;
  }
  // HTTP/1.1 needs a Host; an HTTP/1.0 client may go without.
  if ((head.seen_ & kSeenBadHost) || (head.version == 11 && !(head.seen_ & kSeenHost))) return refuse(400);
  head.keepAlive = head.version == 11 ? !(head.seen_ & kSeenClose) : (head.seen_ & kSeenKeepAlive) != 0;
  return {ParseStatus::Done, consumed, 0};
}

std::string_view rebased(std::string_view v, uintptr_t from, const char* to) {
  if (v.data() == nullptr) return v;
  return {to + (reinterpret_cast<uintptr_t>(v.data()) - from), v.size()};
}

// Points every view of head, taken from the bytes at head.base_, at the same
// bytes at to.
void rebase(RequestHead& head, const char* to) {
  head.method = rebased(head.method, head.base_, to);
  head.target = rebased(head.target, head.base_, to);
  head.host = rebased(head.host, head.base_, to);
  for (auto& f : head.fields) {
    f.name = rebased(f.name, head.base_, to);
    f.value = rebased(f.value, head.base_, to);
  }
  head.base_ = reinterpret_cast<uintptr_t>(to);
}

// No whole head within what has come: more is needed, unless the limit is
// reached.
ParseResult unfinished(std::string_view input) {
  if (input.size() >= kHeadLimit) return refuse(431);
  return {ParseStatus::NeedMore, 0, 0};
}

}  // namespace

const FieldView* RequestHead::findFrom(std::string_view name, size_t from) const {
  for (size_t i = from; i < fields.size(); ++i)
    if (iequals(fields[i].name, name)) return &fields[i];
  return nullptr;
}

void RequestHead::Reset() {
  method = target = host = {};
  version = 11;
  fields.clear();
  framing = BodyFraming::None;
  contentLength = 0;
  keepAlive = true;
  hasTransferEncoding = false;
  parsed_ = 0;
  base_ = 0;
  seen_ = 0;
  keyed_ = 0;
  names_ = 0;
}

void RequestHead::MoveTo(std::string& storage) {
  const char* from = reinterpret_cast<const char*>(base_);
  storage.assign(from, parsed_);
  rebase(*this, storage.data());
}

ParseResult ParseRequestHead(std::string_view input, RequestHead& head) {
  const char* const data = input.data();
  // The caller moved the buffer since the last call: follow it.
  if (head.parsed_ > 0 && head.base_ != reinterpret_cast<uintptr_t>(data)) rebase(head, data);
  head.base_ = reinterpret_cast<uintptr_t>(data);
  // Fields added by hand since the last call sit among the keyed ones: the
  // mask no longer tells absent names, so every bit says "look".
  if (head.keyed_ != head.fields.size()) head.names_ = ~uint64_t{0};
  const size_t limit = input.size() < kHeadLimit ? input.size() : kHeadLimit;
  size_t pos = head.parsed_;
  if (pos == 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', limit));
    if (!nl) return unfinished(input);
    size_t end = static_cast<size_t>(nl - data);
    // Every line ends in CRLF; a bare LF is refused rather than guessed at.
    if (end == 0 || data[end - 1] != '\r') return refuse(400);
    if (!parseRequestLine(input.substr(0, end - 1), head)) return refuse(400);
    pos = end + 1;
    head.parsed_ = pos;
  }
  for (;;) {
    if (pos < limit && data[pos] == '\r') {
      if (pos + 1 == limit) return unfinished(input);
      if (data[pos + 1] == '\n') {
        head.parsed_ = pos + 2;
        return finish(head, pos + 2);
      }
      return badOnceWhole(data, pos, limit) == Line::Bad ? refuse(400) : unfinished(input);
    }
    FieldView field;
    size_t next = 0;
    switch (scanField(data, pos, limit, field, next)) {
      case Line::Unfinished: return unfinished(input);
      case Line::Bad: return refuse(400);
      case Line::Whole: break;
    }
    head.fields.push_back(field);
    if (mayFrame(field.name)) {
      if (int status = applyFraming(field.name, field.value, head)) return refuse(status);
    }
    head.names_ |= FieldNameBit(field.name);
    head.keyed_ = static_cast<uint32_t>(head.fields.size());
    pos = next;
    head.parsed_ = pos;
  }
}

// --- chunked bodies ---

ParseResult ChunkedDecoder::line(std::string_view l) {
  if (l.empty() || l.back() != '\r') return refuse(400);
  l.remove_suffix(1);
  if (state_ == State::Trailer) {
    if (l.empty()) return {ParseStatus::Done, 0, 0};
    RequestHead scratch;  // trailer fields are checked like head fields, then dropped
    if (checkTrailerField(l, scratch) != 0) return refuse(400);
    return {ParseStatus::NeedMore, 0, 0};
  }
  // chunk-size [ chunk-ext ]
  size_t i = 0;
  uint64_t size = 0;
  for (; i < l.size(); ++i) {
    char c = l[i];
    int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (d < 0) break;
    if (size > (UINT64_MAX >> 4)) return refuse(400);  // a size no body can have
    size = size << 4 | static_cast<uint64_t>(d);
  }
  if (i == 0) return refuse(400);
  // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
  std::string_view ext = l.substr(i);
  while (!ext.empty()) {
    // White space only before a ";": a size with trailing blanks is not one.
    ext = skipOWS(ext);
    if (ext.empty() || ext.front() != ';') return refuse(400);
    ext = skipOWS(ext.substr(1));
    size_t n = 0;
    while (n < ext.size() && kChars.tchar[static_cast<unsigned char>(ext[n])]) ++n;
    if (n == 0) return refuse(400);
    ext.remove_prefix(n);
    // No "=": the next round wants a ";" (or the end, without blanks before it).
    std::string_view eq = skipOWS(ext);
    if (eq.empty() || eq.front() != '=') continue;
    ext = skipOWS(eq.substr(1));
    if (!ext.empty() && ext.front() == '"') {
      size_t q = 1;
      for (;; ++q) {
        if (q >= ext.size()) return refuse(400);
        unsigned char c = static_cast<unsigned char>(ext[q]);
        if (c == '"') break;
        if (c == '\\') {
          if (++q >= ext.size() || !kChars.value[static_cast<unsigned char>(ext[q])]) return refuse(400);
        } else if (!kChars.value[c]) {
          return refuse(400);
        }
      }
      ext.remove_prefix(q + 1);
    } else {
      n = 0;
      while (n < ext.size() && kChars.tchar[static_cast<unsigned char>(ext[n])]) ++n;
      if (n == 0) return refuse(400);
      ext.remove_prefix(n);
    }
  }
  if (size > kBodyLimit - total_) return refuse(413);
  total_ += size;
  left_ = size;
  state_ = size == 0 ? State::Trailer : State::Data;
  return {ParseStatus::NeedMore, 0, 0};
}

ParseResult ChunkedDecoder::Feed(std::string_view input, std::string& body) {
  // A chunk line or the trailer section may not grow without end.
  constexpr size_t kLineLimit = kHeadLimit;
  size_t pos = 0;
  while (pos < input.size()) {
    switch (state_) {
      case State::Data: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, input.size() - pos));
        body.append(input.data() + pos, n);
        pos += n;
        left_ -= n;
        if (left_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::DataEnd:
        // the CRLF after a chunk's data, one byte at a time as it may be split
        if (pending_.empty()) {
          if (input[pos] != '\r') return refuse(400);
          pending_.push_back('\r');
        } else {
          if (input[pos] != '\n') return refuse(400);
          pending_.clear();
          state_ = State::Size;
        }
        ++pos;
        break;
      case State::Size:
      case State::Trailer: {
        const char* nl = static_cast<const char*>(std::memchr(input.data() + pos, '\n', input.size() - pos));
        size_t end = nl ? static_cast<size_t>(nl - input.data()) : input.size();
        size_t grown = pending_.size() + (end - pos);
        if (state_ == State::Trailer) trailerBytes_ += end - pos + (nl ? 1 : 0);
        if (grown > kLineLimit || trailerBytes_ > kLineLimit) return refuse(400);
        if (!nl) {
          pending_.append(input.data() + pos, end - pos);
          return {ParseStatus::NeedMore, input.size(), 0};
        }
        ParseResult r;
        if (pending_.empty()) {
          r = line(input.substr(pos, end - pos));
        } else {
          pending_.append(input.data() + pos, end - pos);
          r = line(pending_);
          pending_.clear();
        }
        pos = end + 1;
        if (r.status == ParseStatus::Refused) return r;
        if (r.status == ParseStatus::Done) return {ParseStatus::Done, pos, 0};
        break;
      }
    }
  }
  return {ParseStatus::NeedMore, input.size(), 0};
}

}  // namespace tileproxy::http
