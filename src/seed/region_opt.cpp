/*
 * Reads option text into a bounding box or a zoom range and returns either the value or a message
 * for the user. Both parsers convert with std::from_chars, which ignores the locale, and insist
 * that each trimmed piece is consumed to its end. Their checks run from syntax to range to order
 * and stop at the first failure, so a later check can rely on the earlier ones.
 */
#include "seed/region_opt.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "flags/parse_float.hpp"
#include "flags/quote.hpp"
#include "text/ascii.hpp"

namespace tileproxy::seed {
namespace {

// Plain decimal degrees ("116.4", "-0.5", "1e-3"); no infinities, no NaN.
std::optional<double> degrees(std::string_view s) {
  s = text::TrimSpace(s);
  // from_chars accepts a leading minus but not a plus, so a plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The end test rejects trailing text such as "12abc"; the finite test is needed because
  // from_chars also reads "inf" and "nan".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

BBoxResult ParseBBox(std::string_view s) {
  std::vector<std::string_view> parts;
  // Empty pieces are kept: "1,,2,3" still has four parts and fails at minlat, while "1,2,3,4," has
  // five and fails the count.
  for (size_t start = 0;;) {
    size_t comma = s.find(',', start);
    parts.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) return {{}, "want four numbers minlon,minlat,maxlon,maxlat"};

  static constexpr const char* kNames[] = {"minlon", "minlat", "maxlon", "maxlat"};
  double v[4];
  for (int i = 0; i < 4; ++i) {
    auto d = degrees(parts[i]);
    if (!d) return {{}, std::string(kNames[i]) + " " + flags::Quote(text::TrimSpace(parts[i])) + " is not a number"};
    v[i] = *d;
  }
  BBox box{v[0], v[1], v[2], v[3]};
  // Indexes 0 and 2 are the longitudes, 1 and 3 the latitudes. The limits themselves are allowed,
  // so 180 passes.
  for (int i : {0, 2}) {
    if (std::fabs(v[i]) > 180) return {{}, std::string(kNames[i]) + " " + flags::FormatFloat(v[i]) + " is outside -180..180"};
  }
  for (int i : {1, 3}) {
    if (std::fabs(v[i]) > kMaxLatitude)
      return {{}, std::string(kNames[i]) + " " + flags::FormatFloat(v[i]) +
                      " is beyond the Web Mercator map's edge at ±85.0511"};
  }
  // A box across the 180th meridian, such as 170 to -170, is rejected here too; it has to be given
  // as two boxes.
  if (box.minLon > box.maxLon)
    return {{}, "inverted box: minlon " + flags::FormatFloat(box.minLon) + " is east of maxlon " + flags::FormatFloat(box.maxLon)};
  if (box.minLat > box.maxLat)
    return {{}, "inverted box: minlat " + flags::FormatFloat(box.minLat) + " is north of maxlat " + flags::FormatFloat(box.maxLat)};
  if (box.minLon == box.maxLon) return {{}, "empty box: minlon and maxlon are both " + flags::FormatFloat(box.minLon)};
  if (box.minLat == box.maxLat) return {{}, "empty box: minlat and maxlat are both " + flags::FormatFloat(box.minLat)};
  return {box, {}};
}

ZoomResult ParseZoomRange(std::string_view s) {
  auto level = [](std::string_view t) -> std::optional<int> {
    t = text::TrimSpace(t);
    int v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The minus test is needed for "-0", which would otherwise read as 0. A number too large for
    // int fails here as well and gets the general message instead of the "is above" one.
    if (t.empty() || t[0] == '-' || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
  };
  const std::string want = "want a zoom level N or a range A-B, from 0 to " + std::to_string(kMaxZoom);
  // Split at the first dash: "3-5" gives 3 and 5, and "-3" fails on its empty left side. Without a
  // dash, npos makes substr take the whole text, and that level serves as both ends.
  size_t dash = s.find('-');
  auto lo = level(s.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : level(s.substr(dash + 1));
  if (!lo || !hi) return {{}, want};
  if (*lo > kMaxZoom || *hi > kMaxZoom) return {{}, "zoom " + std::to_string(std::max(*lo, *hi)) +
                                                         " is above " + std::to_string(kMaxZoom)};
  if (*lo > *hi) return {{}, "inverted range: " + std::to_string(*lo) + " is above " + std::to_string(*hi)};
  return {{*lo, *hi}, {}};
}

}  // namespace tileproxy::seed
