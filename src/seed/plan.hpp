// What one run asks for: every tile of a region over a range of zoom levels, or
// the tiles of a list, with their counts per zoom. A region's tiles are not held
// in memory; a cursor walks them zoom by zoom, column by column, row by row.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "seed/region_opt.hpp"
#include "seed/tile_range.hpp"

namespace tileproxy::seed {

class Plan {
 public:
  static Plan ForRegion(const BBox& box, ZoomRange zoom);
  static Plan ForList(std::vector<Tile> tiles);

  // Tiles per zoom level, ascending.
  const std::map<int, uint64_t>& CountsPerZoom() const { return counts_; }
  uint64_t Total() const { return total_; }
  // A region's column and row ranges, one per zoom; empty for a list.
  const std::vector<TileRange>& Ranges() const { return ranges_; }

  class Cursor {
   public:
    explicit Cursor(const Plan& plan) : plan_(plan) {}
    std::optional<Tile> Next();

   private:
    const Plan& plan_;
    size_t index_ = 0;  // into the ranges or the list
    int64_t x_ = -1, y_ = 0;  // within ranges_[index_]; x_ -1 before its first tile
  };

 private:
  std::vector<TileRange> ranges_;
  std::vector<Tile> list_;
  std::map<int, uint64_t> counts_;
  uint64_t total_ = 0;
};

}  // namespace tileproxy::seed
