/*
 * Builds a plan from a region or a list and hands out its tiles one by one. A region keeps only
 * its ranges and a list its tiles; Cursor::Next tells them apart by whether ranges_ is empty.
 */
#include "seed/plan.hpp"

namespace tileproxy::seed {

Plan Plan::ForRegion(const BBox& box, ZoomRange zoom) {
  Plan p;
  for (int z = zoom.min; z <= zoom.max; ++z) {
    TileRange r = RangeFor(box, z);
    p.ranges_.push_back(r);
    p.counts_[z] = r.Count();
    p.total_ += r.Count();
  }
  return p;
}

Plan Plan::ForList(std::vector<Tile> tiles) {
  Plan p;
  for (const Tile& t : tiles) ++p.counts_[t.z];
  p.total_ = tiles.size();
  p.list_ = std::move(tiles);
  return p;
}

std::optional<Tile> Plan::Cursor::Next() {
  if (plan_.ranges_.empty()) {
    if (index_ >= plan_.list_.size()) return std::nullopt;
    return plan_.list_[index_++];
  }
  while (index_ < plan_.ranges_.size()) {
    const TileRange& r = plan_.ranges_[index_];
    if (x_ < 0) {
      x_ = r.minX;
      y_ = r.minY;
    } else if (++y_ > r.maxY) {
      y_ = r.minY;
      // Columns 5 to 6 and rows 8 to 9 give (5,8), (5,9), (6,8), (6,9); then x_ returns to -1, so
      // the next zoom starts at its own corner.
      if (++x_ > r.maxX) {
        ++index_;
        x_ = -1;
        continue;
      }
    }
    return Tile{r.z, x_, y_};
  }
  return std::nullopt;
}

}  // namespace tileproxy::seed
