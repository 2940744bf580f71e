#include "http/url_codec.hpp"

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

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if ((text[i] | 0x20) != (prefix[i] | 0x20)) return false;
  return true;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
  size_t first = text.find('%');
  if (first == std::string_view::npos) return std::string(text);  // the usual case: nothing to decode
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, first));
  for (size_t i = first; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
    target.remove_prefix(target.find("//") + 2);
    size_t end = target.find_first_of("/?");
    t.host = std::string(target.substr(0, end));
    target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    if (target.front() == '?') {
      t.path = "/";
      t.rawQuery = std::string(target.substr(1));
      return t;
    }
  } else if (target == "*") {
    t.path = "*";
    return t;
  } else if (target.empty() || target.front() != '/') {
    return std::nullopt;
  }
  size_t q = target.find('?');
  auto decoded = PercentDecode(target.substr(0, q));
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  return t;
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Fast path: most keys hold no escape at all.
    if (rawKey.find('%') == std::string_view::npos) {
      if (rawKey != key) continue;
    } else {
      auto k = PercentDecode(rawKey);
      if (!k || *k != key) continue;
    }
    auto v = PercentDecode(rawValue);
    if (!v) continue;
    return v;
  }
  return std::nullopt;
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
