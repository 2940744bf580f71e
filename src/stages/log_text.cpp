#include "stages/log_text.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "flags/quote.hpp"

namespace tileproxy::http {
namespace {

// ---- Eight bytes at a time ------------------------------------------------
// The log line's pieces are short (a path, an address, a method), and asking
// every byte on its own costs more than the copy. A word of eight bytes is
// asked at once; each mask below flags the bytes it is looking for, and its
// lowest flagged byte is always a true find (a flag above a true find may be
// false, carried over by the subtraction), so the lowest flag of an OR of
// such masks is the first byte any of them looks for.

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
// The word tricks read the lowest address as the lowest byte.
static_assert(std::endian::native == std::endian::little);

uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Bytes below b (b at most 0x80).
constexpr uint64_t below(uint64_t x, unsigned b) { return (x - kOnes * b) & ~x & kHighs; }
// Bytes equal to b.
constexpr uint64_t equal(uint64_t x, unsigned b) { return below(x ^ (kOnes * b), 1); }

// Bytes outside ASCII.
constexpr uint64_t nonAscii(uint64_t x) { return x & kHighs; }
bool isNonAscii(unsigned char c) { return c >= 0x80; }

// Bytes the quoting writes other than as they are: controls, DEL, everything
// outside ASCII, '"' and '\\'. The high bit of x + 1 is set from 0x7F up, that
// of x - 0x20 below 0x20 (and where x has it anyway).
constexpr uint64_t needsEscape(uint64_t x) {
  return (((x + kOnes) | x | (x - kOnes * 0x20)) & kHighs) | equal(x, '"') | equal(x, '\\');
}
bool isNeedsEscape(unsigned char c) { return c < 0x20 || c >= 0x7F || c == '"' || c == '\\'; }

// The n (< 8) bytes at p in one word, some of them twice, the rest filled with
// 'a' (flagged by no mask): good only for asking whether any byte is flagged.
[[gnu::always_inline]] inline uint64_t loadShort(const char* p, size_t n) {
  if (n >= 4) return load4(p) | (static_cast<uint64_t>(load4(p + n - 4)) << 32);
  uint64_t w = kOnes * 'a';
  if (n == 0) return w;
  auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return (w & ~0xFFFFFFULL) | b(0) | (b(n / 2) << 8) | (b(n - 1) << 16);
}

// Whether mask flags no byte of p[0, n); the words' masks are ORed and asked
// once, the last word overlapping the one before when n is not a multiple of 8.
template <uint64_t (*mask)(uint64_t)>
[[gnu::always_inline]] inline bool noneFlagged(const char* p, size_t n) {
  if (n < 8) return mask(loadShort(p, n)) == 0;
  uint64_t m = mask(load8(p + n - 8));
  for (size_t i = 0; i + 8 < n; i += 8) m |= mask(load8(p + i));
  return m == 0;
}

// Index of the first byte of p[0, n) that mask flags (isFlagged says the same
// of one byte), or n when there is none.
template <uint64_t (*mask)(uint64_t), bool (*isFlagged)(unsigned char)>
size_t firstFlagged(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (uint64_t m = mask(load8(p + i))) return i + static_cast<size_t>(std::countr_zero(m)) / 8;
  for (; i < n; ++i)
    if (isFlagged(static_cast<unsigned char>(p[i]))) return i;
  return n;
}

// ---- Digits ---------------------------------------------------------------

constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> a{};
  for (int i = 0; i < 100; ++i) {
    a[2 * i] = static_cast<char>('0' + i / 10);
    a[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return a;
}();

// Writes v in decimal backwards ending before w, at least `digits` digits
// (leading zeros); returns the new start.
[[gnu::always_inline]] inline char* putDigits(char* w, uint64_t v, int digits = 1) {
  while (v >= 100 || digits > 2) {
    unsigned pair = static_cast<unsigned>(v % 100);
    v /= 100;
    w -= 2;
    std::memcpy(w, &kPairs[2 * pair], 2);
    digits -= 2;
  }
  if (v >= 10 || digits == 2) {
    w -= 2;
    std::memcpy(w, &kPairs[2 * v], 2);
  } else {
    *--w = static_cast<char>('0' + v);
  }
  return w;
}

// Writes "." and the fraction `frac` of `digits` places without its trailing
// zeros backwards ending before w; nothing when frac is zero.
[[gnu::always_inline]] inline char* putFraction(char* w, uint64_t frac, int digits) {
  if (frac == 0) return w;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  w = putDigits(w, frac, digits);
  *--w = '.';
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
  char buf[40];
  out.append(DurationInto(buf, d));
}

std::string_view DurationInto(char (&buf)[40], std::chrono::nanoseconds d) {
  char* const end = buf + sizeof buf;
  char* w = end;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = ~u + 1;

  if (u == 0) return "0s";
  if (u < 1'000ULL) {
    w -= 2;
    std::memcpy(w, "ns", 2);
    w = putDigits(w, u);
  } else if (u < 1'000'000ULL) {
    w -= 3;
    std::memcpy(w, "\xC2\xB5s", 3);  // U+00B5 MICRO SIGN in UTF-8
    w = putFraction(w, u % 1'000, 3);
    w = putDigits(w, u / 1'000);
  } else if (u < 1'000'000'000ULL) {
    w -= 2;
    std::memcpy(w, "ms", 2);
    w = putFraction(w, u % 1'000'000, 6);
    w = putDigits(w, u / 1'000'000);
  } else {
    *--w = 's';
    w = putFraction(w, u % 1'000'000'000, 9);
    uint64_t secs = u / 1'000'000'000;
    w = putDigits(w, secs % 60);
    if (uint64_t mins = secs / 60) {
      *--w = 'm';
      w = putDigits(w, mins % 60);
      if (uint64_t hours = mins / 60) {
        *--w = 'h';
        w = putDigits(w, hours);
      }
    }
  }
  if (neg) *--w = '-';
  return {w, static_cast<size_t>(end - w)};
}

std::string DurationText(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

namespace {

// The characters of a text that holds a byte outside ASCII.
size_t countMixed(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = firstFlagged<nonAscii, isNonAscii>(p, n), count = i;
  while (i < n) {
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
    } else {
      size_t len = sequenceLength(s.substr(i));
      i += len == 0 ? 1 : len;
    }
    ++count;
  }
  return count;
}

// ASCII, one byte one character, is the rule (and inline in the padding);
// the rest is counted with care.
[[gnu::always_inline]] inline size_t countChars(std::string_view s) {
  return noneFlagged<nonAscii>(s.data(), s.size()) ? s.size() : countMixed(s);
}

}  // namespace

size_t CharCount(std::string_view s) { return countChars(s); }

bool IsAscii(std::string_view s) { return noneFlagged<nonAscii>(s.data(), s.size()); }

bool QuotesAsIs(std::string_view text) { return noneFlagged<needsEscape>(text.data(), text.size()); }

void AppendPadLeft(std::string& out, std::string_view s, size_t width) {
  size_t n = countChars(s);
  if (n < width) out.append(width - n, ' ');
  out.append(s);
}

void AppendPadRight(std::string& out, std::string_view s, size_t width) {
  size_t n = countChars(s);
  out.append(s);
  if (n < width) out.append(width - n, ' ');
}

void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point t, bool withDash) {
  out.append(LocalTimeText(t, withDash));
}

std::string_view LocalTimeText(std::chrono::system_clock::time_point t, bool withDash) {
  // localtime_r takes the C library's time-zone lock; once a second per thread
  // is enough. Both forms are kept whole so that each costs one append.
  struct Cache {
    std::time_t second = -1;
    char dashed[21];  // 2006/01/02 - 15:04:05
    char plain[19];   // 2006/01/02 15:04:05
  };
  thread_local Cache cache;
  std::time_t sec = std::chrono::system_clock::to_time_t(t);
  if (sec != cache.second) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    char* p = cache.dashed;
    int year = tm.tm_year + 1900;
    p[0] = static_cast<char>('0' + year / 1000 % 10);
    p[1] = static_cast<char>('0' + year / 100 % 10);
    put2(p + 2, year % 100);
    p[4] = '/';
    put2(p + 5, tm.tm_mon + 1);
    p[7] = '/';
    put2(p + 8, tm.tm_mday);
    std::memcpy(p + 10, " - ", 3);
    put2(p + 13, tm.tm_hour);
    p[15] = ':';
    put2(p + 16, tm.tm_min);
    p[18] = ':';
    put2(p + 19, tm.tm_sec);
    std::memcpy(cache.plain, p, 10);
    cache.plain[10] = ' ';
    std::memcpy(cache.plain + 11, p + 13, 8);
    cache.second = sec;
  }
  if (withDash) return {cache.dashed, sizeof cache.dashed};
  return {cache.plain, sizeof cache.plain};
}

void AppendQuotedInner(std::string& out, std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  if (noneFlagged<needsEscape>(p, n)) {  // almost every logged path is plain printable ASCII
    out.append(p, n);
    return;
  }
  size_t i = firstFlagged<needsEscape, isNeedsEscape>(p, n);
  out.reserve(out.size() + n + 16);
  size_t plainStart = 0;
  while (i < n) {
    out.append(p + plainStart, i - plainStart);
    // The bytes up to the next plain one go to the careful escaper. A UTF-8
    // sequence never holds a plain byte, so none is cut here.
    size_t j = i + 1;
    while (j < n && isNeedsEscape(static_cast<unsigned char>(p[j]))) ++j;
    flags::AppendEscaped(out, text.substr(i, j - i), flags::DelEscape::Unicode);
    plainStart = j;
    i = j + firstFlagged<needsEscape, isNeedsEscape>(p + j, n - j);
  }
  out.append(p + plainStart, n - plainStart);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendQuotedInner(out, text);
  out.push_back('"');
}

}  // namespace tileproxy::http
