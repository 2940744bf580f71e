// The option values that name a region: a WGS84 bounding box written
// "minlon,minlat,maxlon,maxlat" (degrees, the order map tools use) and a zoom
// level "N" or an inclusive range "A-B" of levels 0 to kMaxZoom.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "flags/value.hpp"
#include "seed/tile_range.hpp"

namespace tileproxy::seed {

struct BBoxResult {
  BBox value;
  std::string error;  // empty when value is valid
};
// Rejects what is not four numbers, a longitude outside ±180, a latitude beyond
// the map's ±85.0511, and a box that is inverted or has no area.
BBoxResult ParseBBox(std::string_view text);

struct ZoomRange {
  int min = 0, max = 0;
};
struct ZoomResult {
  ZoomRange value;
  std::string error;  // empty when value is valid
};
ZoomResult ParseZoomRange(std::string_view text);

// An option value read by one of the above: what it read, if it was given at
// all, and the text as given.
template <typename T, auto Parse>
struct ParsedOpt final : flags::Value {
  std::optional<T> Parsed;
  std::string Text;
  std::string String() const override { return Text; }
  std::optional<std::string> Set(std::string_view text) override {
    auto r = Parse(text);
    if (!r.error.empty()) return r.error;
    Parsed = r.value;
    Text = std::string(text);
    return std::nullopt;
  }
  std::string ZeroString() const override { return ""; }
};

using BBoxOpt = ParsedOpt<BBox, ParseBBox>;
using ZoomOpt = ParsedOpt<ZoomRange, ParseZoomRange>;

}  // namespace tileproxy::seed
