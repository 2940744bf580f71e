// HTTP dates: formatting as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and
// parsing the three forms a recipient must accept (IMF-fixdate, the obsolete
// RFC 850 form and asctime), all in whole seconds since the Unix epoch, UTC.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::http {

inline constexpr size_t kHTTPDateLength = 29;

// Writes the IMF-fixdate of t into out (kHTTPDateLength bytes, no terminator).
// False, with nothing written, for a time outside the years 0000 to 9999.
bool FormatHTTPDate(int64_t t, char* out);
// The same as a string; "" outside the years 0000 to 9999.
std::string FormatHTTPDate(int64_t t);

// Parses any of the three forms, exactly as their grammar spells them (names
// are case-sensitive, "GMT" is required where the form has a zone). A two-digit
// RFC 850 year is taken as the latest year with those digits that is at most
// 50 years after `now`. nullopt for anything else, an impossible date included.
std::optional<int64_t> ParseHTTPDate(std::string_view text, int64_t now);
// The same against the current time.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace tileproxy::http
