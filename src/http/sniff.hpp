// Content sniffing for bodies that go out without a "Content-Type": the WHATWG
// MIME Sniffing rules over the first 512 bytes, as web servers apply them.
#pragma once
#include <string_view>

namespace tileproxy::http {

// Always returns a valid media type; "application/octet-stream" when nothing else fits.
std::string_view DetectContentType(std::string_view data);

}  // namespace tileproxy::http
