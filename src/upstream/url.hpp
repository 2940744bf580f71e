// The URL parser of the upstream client (libcurl's): an absolute URL gives its
// host (with the port when the URL names one) and its standard text form.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::upstream {

struct URL {
  std::string host;  // "a.tile.openstreetmap.org", "mirror:8080", "[::1]:80"
  std::string text;  // the normalised absolute form
};

// Parses text into out. Returns the error text when it is not a usable absolute URL.
std::optional<std::string> ParseURL(std::string_view text, URL& out);

}  // namespace tileproxy::upstream
