// Small ASCII text helpers shared by the HTTP pieces and the upstream client:
// header names and tokens are ASCII, so no locale is involved.
#pragma once
#include <string>
#include <string_view>

namespace tileproxy::text {

// Without surrounding blanks, tabs and line breaks.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A library's message as our error texts write it: a lower-case phrase
// ("address already in use", not "Address already in use").
inline std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = LowerASCII(s[0]);
  return s;
}

// Equal but for the letter case of ASCII letters.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

}  // namespace tileproxy::text
