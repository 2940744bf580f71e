// Which tiles a subcommand works on: one source or all, a bounding box, a
// range of zoom levels. A box without zoom levels covers levels 0 to kMaxZoom;
// zoom levels without a box cover the whole map at those levels.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "seed/region_opt.hpp"
#include "seed/tile_range.hpp"

namespace tileproxy::storetool {

class Selection {
 public:
  Selection(std::optional<std::string> source, std::optional<seed::BBox> box, std::optional<seed::ZoomRange> zoom);

  bool Source(std::string_view key) const { return !source_ || *source_ == key; }
  bool Zoom(int z) const;
  bool Column(int z, int64_t x) const;
  bool Tile(int z, int64_t x, int64_t y) const;

  const std::optional<seed::BBox>& Box() const { return box_; }
  // The zoom levels asked for, if any were.
  const std::optional<seed::ZoomRange>& Zooms() const { return zoom_; }
  // The box's tile range at z (z within 0..kMaxZoom, a box given).
  const seed::TileRange& Range(int z) const { return ranges_[static_cast<size_t>(z)]; }

 private:
  std::optional<std::string> source_;
  std::optional<seed::BBox> box_;
  std::optional<seed::ZoomRange> zoom_;
  std::array<seed::TileRange, seed::kMaxZoom + 1> ranges_{};
};

}  // namespace tileproxy::storetool
