#include "stages/log_text.hpp"

#include <cstdint>
#include <ctime>

#include "flags/quote.hpp"

namespace tileproxy::http {
namespace {

// Writes the fraction of v / 10^prec backwards into buf ending at w, leaving
// out trailing zeros (and the point when nothing remains); returns the new
// start and the integer part.
size_t putFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t putInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Length of the UTF-8 sequence at the head of s, or 0 when it is not valid.
size_t sequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = ~u + 1;

  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    }
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string DurationText(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

size_t CharCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 0x80) {  // ASCII: one byte, one character
    s.remove_prefix(1);
    ++count;
  }
  while (!s.empty()) {
    size_t len = sequenceLength(s);
    s.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

void AppendPadLeft(std::string& out, std::string_view s, size_t width) {
  size_t n = CharCount(s);
  if (n < width) out.append(width - n, ' ');
  out.append(s);
}

void AppendPadRight(std::string& out, std::string_view s, size_t width) {
  size_t n = CharCount(s);
  out.append(s);
  if (n < width) out.append(width - n, ' ');
}

void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point t, bool withDash) {
  // localtime_r takes the C library's time-zone lock; once a second per thread is enough.
  struct Cache {
    std::time_t second = -1;
    char date[10];  // 2006/01/02
    char clock[8];  // 15:04:05
  };
  thread_local Cache cache;
  std::time_t sec = std::chrono::system_clock::to_time_t(t);
  if (sec != cache.second) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    int year = tm.tm_year + 1900;
    cache.date[0] = static_cast<char>('0' + year / 1000 % 10);
    cache.date[1] = static_cast<char>('0' + year / 100 % 10);
    put2(cache.date + 2, year % 100);
    cache.date[4] = '/';
    put2(cache.date + 5, tm.tm_mon + 1);
    cache.date[7] = '/';
    put2(cache.date + 8, tm.tm_mday);
    put2(cache.clock, tm.tm_hour);
    cache.clock[2] = ':';
    put2(cache.clock + 3, tm.tm_min);
    cache.clock[5] = ':';
    put2(cache.clock + 6, tm.tm_sec);
    cache.second = sec;
  }
  out.append(cache.date, sizeof cache.date);
  out.append(withDash ? " - " : " ");
  out.append(cache.clock, sizeof cache.clock);
}

void AppendQuotedInner(std::string& out, std::string_view text) {
  // Almost every logged path is plain printable ASCII: copy it as it is.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      flags::AppendEscaped(out, text, flags::DelEscape::Unicode);
      return;
    }
  }
  out.append(text);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendQuotedInner(out, text);
  out.push_back('"');
}

}  // namespace tileproxy::http
