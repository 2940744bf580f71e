// Web Mercator XYZ tile arithmetic: which columns and rows of zoom level z cover
// a WGS84 bounding box. 2^z tiles a side, column 0 at 180°W, row 0 at the top.
#pragma once
#include <cstdint>

namespace tileproxy::seed {

constexpr int kMaxZoom = 30;
// atan(sinh(π)): the latitude where the square Web Mercator map ends.
constexpr double kMaxLatitude = 85.0511287798066;

struct BBox {
  double minLon = 0, minLat = 0, maxLon = 0, maxLat = 0;
};

struct Tile {
  int z = 0;
  int64_t x = 0, y = 0;
  bool operator==(const Tile&) const = default;
};

// Inclusive column and row bounds at one zoom level.
struct TileRange {
  int z = 0;
  int64_t minX = 0, maxX = 0, minY = 0, maxY = 0;
  uint64_t Count() const;
};

// Fractional tile coordinates of a longitude / latitude at zoom z, not clamped.
double TileX(double lon, int z);
double TileY(double lat, int z);

// The tiles whose area overlaps the box (a tile that only touches its edge is
// left out), clamped to the map. box must be valid: see ParseBBox.
TileRange RangeFor(const BBox& box, int z);

}  // namespace tileproxy::seed
