// Trimming of Unicode white space from UTF-8 text, for values that clients
// and proxies may pad with more than ASCII blanks.
#pragma once
#include <string_view>

namespace tileproxy::text {

// s without the characters of the White_Space property at either end: ASCII
// tab, line feed, vertical tab, form feed, carriage return and space, and
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000 in their UTF-8 form. Bytes that are not valid UTF-8 stay.
std::string_view TrimWhiteSpace(std::string_view s);

}  // namespace tileproxy::text
