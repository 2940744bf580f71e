#include "text/white_space.hpp"

namespace tileproxy::text {
namespace {

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the three bytes are the UTF-8 form of a white-space character
// between U+0800 and U+FFFF.
bool threeByteSpace(unsigned char a, unsigned char b, unsigned char c) {
  if (a == 0xE1) return b == 0x9A && c == 0x80;                                          // U+1680
  if (a == 0xE2 && b == 0x80) return c <= 0x8A ? c >= 0x80 : c == 0xA8 || c == 0xA9 || c == 0xAF;
  if (a == 0xE2 && b == 0x81) return c == 0x9F;                                          // U+205F
  if (a == 0xE3) return b == 0x80 && c == 0x80;                                          // U+3000
  return false;
}

bool twoByteSpace(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

unsigned char at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Byte length of the white-space character that s starts (ends) with, or 0.
size_t whiteSpaceAtHead(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s[0])) return 1;
  if (s.size() >= 2 && twoByteSpace(at(s, 0), at(s, 1))) return 2;
  if (s.size() >= 3 && threeByteSpace(at(s, 0), at(s, 1), at(s, 2))) return 3;
  return 0;
}

size_t whiteSpaceAtTail(std::string_view s) {
  size_t n = s.size();
  if (n == 0) return 0;
  if (asciiSpace(s[n - 1])) return 1;
  if (n >= 2 && twoByteSpace(at(s, n - 2), at(s, n - 1))) return 2;
  if (n >= 3 && threeByteSpace(at(s, n - 3), at(s, n - 2), at(s, n - 1))) return 3;
  return 0;
}

}  // namespace

std::string_view TrimWhiteSpace(std::string_view s) {
  while (size_t n = whiteSpaceAtHead(s)) s.remove_prefix(n);
  while (size_t n = whiteSpaceAtTail(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tileproxy::text
