/*
 * Answers questions about source keys from one constant table, searched from the top.
 */
#include "storetool/sources.hpp"

namespace tileproxy::storetool {
namespace {

// Both views point at string literals, so they stay valid for the whole run, also after
// Attribution has returned one.
struct Source {
  std::string_view key;
  std::string_view attribution;  // "" when unknown
};

// The operator's mirror (ostrel) serves whatever it mirrors: no attribution is known for it.
constexpr Source kSources[] = {
    {"osm", "\xc2\xa9 OpenStreetMap contributors"},
    {"google", "\xc2\xa9 Google"},
    {"google_en", "\xc2\xa9 Google"},
    {"google_nos", "\xc2\xa9 Google"},
    {"tianditu", "\xc2\xa9 Tianditu (\xe5\xa4\xa9\xe5\x9c\xb0\xe5\x9b\xbe)"},
    {"tianditu_c", "\xc2\xa9 Tianditu (\xe5\xa4\xa9\xe5\x9c\xb0\xe5\x9b\xbe)"},
    {"tianditu_v", "\xc2\xa9 Tianditu (\xe5\xa4\xa9\xe5\x9c\xb0\xe5\x9b\xbe)"},
    {"ostrel", ""},
};

}  // namespace

bool IsSourceKey(std::string_view key) {
  for (const Source& s : kSources)
    if (s.key == key) return true;
  return false;
}

std::string SourceKeyList() {
  std::string out;
  for (const Source& s : kSources) {
    // The separator goes in front of each key but the first, so none trails.
    if (!out.empty()) out += ", ";
    out += s.key;
  }
  return out;
}

std::optional<std::string_view> Attribution(std::string_view key) {
  // A known key with an empty attribution, such as ostrel, also ends in nullopt, so callers never
  // get an empty text.
  for (const Source& s : kSources)
    if (s.key == key && !s.attribution.empty()) return s.attribution;
  return std::nullopt;
}

}  // namespace tileproxy::storetool
