/*
 * Answers whether a zoom level, column or tile is selected, each test building on the coarser one
 * before it, so a walk can rule out whole directories early.
 */
#include "storetool/selection.hpp"

namespace tileproxy::storetool {

Selection::Selection(std::optional<std::string> source, std::optional<seed::BBox> box,
                     std::optional<seed::ZoomRange> zoom)
    : source_(std::move(source)), box_(box), zoom_(zoom) {
  // Worked out once here, so the tests made for every stored file are plain comparisons.
  if (box_)
    for (int z = 0; z <= seed::kMaxZoom; ++z) ranges_[static_cast<size_t>(z)] = seed::RangeFor(*box_, z);
}

bool Selection::Zoom(int z) const {
  if (zoom_ && (z < zoom_->min || z > zoom_->max)) return false;
  // A box has tile ranges only at the levels tile arithmetic covers.
  return !box_ || (z >= 0 && z <= seed::kMaxZoom);
}

bool Selection::Column(int z, int64_t x) const {
  // Range doesn't check its index; passing Zoom first keeps z within the array when there is a
  // box.
  if (!Zoom(z)) return false;
  if (!box_) return true;
  const seed::TileRange& r = Range(z);
  return x >= r.minX && x <= r.maxX;
}

bool Selection::Tile(int z, int64_t x, int64_t y) const {
  if (!Column(z, x)) return false;
  if (!box_) return true;
  const seed::TileRange& r = Range(z);
  return y >= r.minY && y <= r.maxY;
}

}  // namespace tileproxy::storetool
