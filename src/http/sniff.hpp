// Content sniffing for bodies that go out without a "Content-Type": the WHATWG
// MIME Sniffing rules for a resource of unknown type (scriptable types
// included, as a server sees its own files), plus the font table, over the
// first 512 bytes. Text types get the charset a server announces with them.
#pragma once
#include <cstddef>
#include <string_view>

namespace tileproxy::http {

// How much of a body the sniffer looks at.
inline constexpr size_t kSniffLength = 512;

// Always returns a valid media type; "application/octet-stream" when nothing else fits.
std::string_view DetectContentType(std::string_view data);

}  // namespace tileproxy::http
