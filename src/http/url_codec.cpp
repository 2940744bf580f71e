#include "http/url_codec.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tileproxy::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreservedOrSlash(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 15]);
}

// Eight bytes asked at once: equal(x, b) flags (high bit) the bytes of x equal
// to b; its lowest flag is always a true find (flags above one may be false,
// carried by the subtraction), so the lowest flag of an OR of such masks is the
// first byte any of them looks for.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
static_assert(std::endian::native == std::endian::little, "the lowest address is the lowest byte");

uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr uint64_t equal(uint64_t x, unsigned char b) {
  uint64_t y = x ^ (kOnes * b);
  return (y - kOnes) & ~y & kHighs;
}

// Index of the first "?" or "%" in text, or its size when it holds none.
size_t findQueryOrEscape(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = load8(p + i);
    if (uint64_t m = equal(x, '?') | equal(x, '%')) return i + static_cast<size_t>(std::countr_zero(m)) / 8;
  }
  for (; i < n; ++i)
    if (p[i] == '?' || p[i] == '%') return i;
  return n;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if ((text[i] | 0x20) != (prefix[i] | 0x20)) return false;
  return true;
}

}  // namespace

namespace {

// Appends text with its %XX escapes decoded; false on a malformed escape (out
// then holds a part of the text).
bool decodeInto(std::string& out, std::string_view text) {
  size_t first = text.find('%');
  if (first == std::string_view::npos) {
    out.append(text);
    return true;
  }
  out.reserve(out.size() + text.size());
  out.append(text.substr(0, first));
  for (size_t i = first; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
  std::optional<std::string> out(std::in_place);
  if (!decodeInto(*out, text)) out.reset();
  return out;
}

std::optional<TargetView> ParseTargetView(std::string_view target, std::string& decoded) {
  TargetView t;
  if (!target.empty() && target.front() == '/') {
    // origin-form, the usual case: one scan finds the query and any escape
  } else if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
    target.remove_prefix(target.find("//") + 2);
    size_t end = target.find_first_of("/?");
    t.host = target.substr(0, end);
    if (end == std::string_view::npos) {
      t.path = "/";
      return t;
    }
    target = target.substr(end);
    if (target.front() == '?') {
      t.path = "/";
      t.rawQuery = target.substr(1);
      return t;
    }
  } else if (target == "*") {
    t.path = "*";
    return t;
  } else {
    return std::nullopt;
  }
  size_t q = findQueryOrEscape(target);
  if (q == target.size() || target[q] == '?') {
    t.path = target.substr(0, q);  // no escape: the path as it came
  } else {
    q = target.find('?', q);
    decoded.clear();
    if (!decodeInto(decoded, target.substr(0, q))) return std::nullopt;
    t.path = decoded;
  }
  if (q < target.size()) t.rawQuery = target.substr(q + 1);
  return t;
}

std::optional<Target> ParseTarget(std::string_view target) {
  std::string decoded;
  auto view = ParseTargetView(target, decoded);
  if (!view) return std::nullopt;
  return Target{std::string(view->path), std::string(view->rawQuery), std::string(view->host)};
}

namespace {

// The value of one pair ("key=value", "key") when its key is key; nullopt when
// it is not, or the pair holds a ";" or a malformed escape.
std::optional<std::string> pairValue(std::string_view pair, std::string_view key) {
  if (pair.empty() || pair.find(';') != std::string_view::npos) return std::nullopt;
  size_t eq = pair.find('=');
  std::string_view rawKey = pair.substr(0, eq);
  std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  if (rawKey.find('%') == std::string_view::npos) {
    if (rawKey != key) return std::nullopt;
  } else {
    auto k = PercentDecode(rawKey);
    if (!k || *k != key) return std::nullopt;
  }
  return PercentDecode(rawValue);
}

// Whether key can only be matched by a pair of the same bytes: it holds none
// of "%", ";", "&" and "=".
bool plainKey(std::string_view key) {
  for (char c : key)
    if (c == '%' || c == ';' || c == '&' || c == '=') return false;
  return true;
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  // A query without "%" and ";" (nearly all) needs no decoding and skips no
  // pair: a pair matches a plain key by its very bytes. Anything else goes
  // through pairValue, pair by pair.
  std::optional<std::string_view> plain;
  if (PlainQueryValues(rawQuery, std::span(&key, 1), std::span(&plain, 1)))
    return plain ? std::optional<std::string>(std::in_place, *plain) : std::nullopt;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (auto v = pairValue(pair, key)) return v;
  }
  return std::nullopt;
}

bool PlainQueryValues(std::string_view rawQuery, std::span<const std::string_view> keys,
                      std::span<std::optional<std::string_view>> values) {
  for (std::string_view k : keys)
    if (!plainKey(k)) return false;
  for (auto& v : values) v.reset();
  const char* q = rawQuery.data();
  const size_t n = rawQuery.size();
  // One scan, byte by byte (queries are short): pair by pair, the bytes before
  // the first "=" are the pair's key; an empty pair has no key at all. A "%"
  // or ";" anywhere: decoding's business.
  for (size_t i = 0; i <= n; ++i) {  // i: the start of a pair
    const size_t keyStart = i;
    while (i < n && q[i] != '=' && q[i] != '&') {
      if (q[i] == '%' || q[i] == ';') return false;
      ++i;
    }
    const size_t keyEnd = i;
    size_t valueStart = i, valueEnd = i;
    const bool hasValue = i < n && q[i] == '=';
    if (hasValue) {
      valueStart = valueEnd = ++i;
      while (i < n && q[i] != '&') {
        if (q[i] == '%' || q[i] == ';') return false;
        ++i;
      }
      valueEnd = i;
    }
    if (keyEnd == keyStart && !hasValue) continue;  // an empty pair
    const size_t keyLength = keyEnd - keyStart;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (values[k] || keys[k].size() != keyLength) continue;
      size_t b = 0;  // keys are a byte or two: no call for the compare
      while (b < keyLength && q[keyStart + b] == keys[k][b]) ++b;
      if (b == keyLength) values[k] = std::string_view(q + valueStart, valueEnd - valueStart);
    }
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isUnreservedOrSlash(c) || std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back(static_cast<char>(c));
    else
      appendEscape(out, c);
  }
  return out;
}

std::string EscapeForwardedPrefix(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size());
  for (size_t i = 0; i < prefix.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(prefix[i]);
    bool escaped = c == '%' && i + 2 < prefix.size() && hexValue(prefix[i + 1]) >= 0 && hexValue(prefix[i + 2]) >= 0;
    if (isUnreservedOrSlash(c) || escaped)
      out.push_back(static_cast<char>(c));
    else
      appendEscape(out, c);
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace tileproxy::http
