// Quotes a text the way Go's %q verb does for a string: in double quotes, with
// \a \b \f \n \r \t \v \\ \" escapes, \xNN for bytes that are not valid UTF-8 and
// for other ASCII control bytes, \uNNNN / \UNNNNNNNN for runes that are not
// printable; printable UTF-8 is kept as it is.
#pragma once
#include <string>
#include <string_view>

namespace tileproxy::flags {

std::string Quote(std::string_view text);

// How DEL is written: \x7f as the other ASCII control bytes (Quote), or
// \u007f as the other unprintable characters (the request log's path).
enum class DelEscape { Hex, Unicode };

// Appends text escaped as Quote does, without the surrounding quotes.
void AppendEscaped(std::string& out, std::string_view text, DelEscape del);

// Whether a Unicode scalar value counts as printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space. Other spaces, format and private-use
// characters, controls and unassigned code points do not.
bool IsPrint(char32_t r);

}  // namespace tileproxy::flags
