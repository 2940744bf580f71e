/*
 * Maps a file name to a content type in two steps: one function cuts the extension off the name,
 * the other lowercases it and looks it up by binary search in a table fixed at compile time. Both
 * answer with an empty view when they find nothing.
 */
#include "static/mime.hpp"

#include <utility>

namespace tileproxy::http {
namespace {

// Sorted by extension (lower case) for a binary search.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".geojson", "application/geo+json"},
    {".gif", "image/gif"},
    {".glb", "model/gltf-binary"},
    {".gltf", "model/gltf+json"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".kml", "application/vnd.google-earth.kml+xml"},
    {".kmz", "application/vnd.google-earth.kmz"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pbf", "application/x-protobuf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// The strict comparison rejects duplicate extensions as well as misplaced ones.
constexpr bool sorted() {
  for (size_t i = 1; i < std::size(kTypes); ++i)
    if (!(kTypes[i - 1].first < kTypes[i].first)) return false;
  return true;
}
static_assert(sorted(), "keep the table sorted");

// Length of ".geojson", dot included; a longer extension added to the table is never found unless
// this grows too.
constexpr size_t kLongest = 8;

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  // The length bound also keeps the loop below inside lower.
  if (ext.size() < 2 || ext.size() > kLongest || ext.front() != '.') return {};
  char lower[kLongest];
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(lower, ext.size());
  size_t lo = 0, hi = std::size(kTypes);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kTypes[mid].first < key) lo = mid + 1;
    else hi = mid;
  }
  // lo equals the table size when key sorts after ".zip", so the bound is tested before the entry
  // is read.
  if (lo < std::size(kTypes) && kTypes[lo].first == key) return kTypes[lo].second;
  return {};
}

std::string_view ExtensionOf(std::string_view name) {
  // i stays one past the character examined, so the unsigned count stops at 0 without wrapping.
  // "a.b/c" stops at the slash and gives "", "x.tar.gz" gives ".gz".
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace tileproxy::http
