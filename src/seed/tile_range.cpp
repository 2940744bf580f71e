#include "seed/tile_range.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tileproxy::seed {

uint64_t TileRange::Count() const {
  return static_cast<uint64_t>(maxX - minX + 1) * static_cast<uint64_t>(maxY - minY + 1);
}

double TileX(double lon, int z) { return (lon + 180.0) / 360.0 * std::ldexp(1.0, z); }

double TileY(double lat, int z) {
  double phi = lat * std::numbers::pi / 180.0;
  // Mercator's y is asinh(tan φ); row 0 is at y = π, the last row at y = -π.
  return (1.0 - std::asinh(std::tan(phi)) / std::numbers::pi) / 2.0 * std::ldexp(1.0, z);
}

TileRange RangeFor(const BBox& box, int z) {
  const int64_t last = (int64_t{1} << z) - 1;
  auto clamp = [last](double v) { return static_cast<int64_t>(std::clamp(v, 0.0, static_cast<double>(last))); };
  TileRange r;
  r.z = z;
  // The low edge's tile is the one it falls in; the high edge's is the one before
  // it when the edge lies exactly on a tile boundary.
  r.minX = clamp(std::floor(TileX(box.minLon, z)));
  r.maxX = std::max(r.minX, clamp(std::ceil(TileX(box.maxLon, z)) - 1));
  r.minY = clamp(std::floor(TileY(box.maxLat, z)));  // north edge: the smaller row
  r.maxY = std::max(r.minY, clamp(std::ceil(TileY(box.minLat, z)) - 1));
  return r;
}

}  // namespace tileproxy::seed
