// Bounding box and zoom text to tile ranges. The expected tiles were worked out
// by hand from the Web Mercator formulas (x = (lon+180)/360·2^z,
// y = (1 - ln(tan(π/4 + φ/2))/π)/2·2^z), not read off this code.
#include <gtest/gtest.h>

#include <string>

#include "seed/region_opt.hpp"
#include "seed/tile_range.hpp"

namespace tileproxy::seed {
namespace {

struct PointCase {
  // Used as the test's suffix, hence "NewYork" without a space.
  std::string name;
  double lon, lat;
  int z;
  int64_t x, y;
};

class KnownTileTest : public testing::TestWithParam<PointCase> {};

// A tiny box around the point covers exactly that point's tile.
TEST_P(KnownTileTest, TinyBoxAroundAPointIsItsTile) {
  const PointCase& c = GetParam();
  // The box needs some width and height, since equal edges make an empty box. At 2e-7 degrees
  // across it is still far narrower than a tile: at zoom 16, the deepest used here, a tile spans
  // 360/65536, about 0.0055 degrees.
  TileRange r = RangeFor({c.lon - 1e-7, c.lat - 1e-7, c.lon + 1e-7, c.lat + 1e-7}, c.z);
  EXPECT_EQ(r.minX, c.x);
  EXPECT_EQ(r.maxX, c.x);
  EXPECT_EQ(r.minY, c.y);
  EXPECT_EQ(r.maxY, c.y);
  // Both ends of a range are inclusive, so equal minimum and maximum still count one tile.
  EXPECT_EQ(r.Count(), 1u);
}

// For Beijing, x = (116.3975 + 180) / 360 * 1024 = 843.09, which is column 843. The cities lie on
// both sides of the prime meridian and the equator, so a wrong sign shows up: at zoom 12 the
// middle is 2048, and Rio, west and south, has x below it and y above it.
INSTANTIATE_TEST_SUITE_P(
    Cities, KnownTileTest,
    testing::Values(PointCase{"London", -0.1278, 51.5074, 10, 511, 340},
                    PointCase{"Beijing", 116.3975, 39.9087, 10, 843, 388},
                    PointCase{"Sydney", 151.2093, -33.8688, 10, 942, 614},
                    PointCase{"Berlin", 13.4050, 52.5200, 12, 2200, 1343},
                    PointCase{"Rio", -43.1729, -22.9068, 12, 1556, 2315},
                    PointCase{"NewYork", -74.0060, 40.7128, 16, 19295, 24640},
                    PointCase{"Reykjavik", -21.9426, 64.1466, 15, 14386, 8708}),
    [](const testing::TestParamInfo<PointCase>& info) { return info.param.name; });

struct RangeCase {
  std::string name;
  BBox box;
  int z;
  // Inclusive tile numbers. Rows grow southwards, so minY comes from the box's maximum latitude
  // and maxY from its minimum.
  int64_t minX, maxX, minY, maxY;
};

class RangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, Covers) {
  const RangeCase& c = GetParam();
  TileRange r = RangeFor(c.box, c.z);
  EXPECT_EQ(r.z, c.z);
  EXPECT_EQ(r.minX, c.minX);
  EXPECT_EQ(r.maxX, c.maxX);
  EXPECT_EQ(r.minY, c.minY);
  EXPECT_EQ(r.maxY, c.maxY);
}

// BeijingZ11 by the formula: 296.2 / 360 * 2048 = 1685.05 and 296.6 / 360 * 2048 = 1687.32, so
// columns 1685 to 1687. Longitude 0 at zoom 1 gives x = 1 exactly; as an east edge it leaves
// column 1 out, as a west edge it takes column 1 in. The latitude rounded to 85.0511 falls just
// short of the map's edge but must still reach rows 0 and 7.
INSTANTIATE_TEST_SUITE_P(
    Boxes, RangeTest,
    testing::Values(
        // Beijing, the README's example: 2x2 at zoom 10, 3x3 at zoom 11.
        RangeCase{"BeijingZ10", {116.2, 39.8, 116.6, 40.1}, 10, 842, 843, 387, 388},
        RangeCase{"BeijingZ11", {116.2, 39.8, 116.6, 40.1}, 11, 1685, 1687, 774, 776},
        // The whole map, edges included, is every tile and no more.
        RangeCase{"WorldZ0", {-180, -kMaxLatitude, 180, kMaxLatitude}, 0, 0, 0, 0, 0},
        RangeCase{"WorldZ2", {-180, -kMaxLatitude, 180, kMaxLatitude}, 2, 0, 3, 0, 3},
        RangeCase{"WorldRoundedZ3", {-180, -85.0511, 180, 85.0511}, 3, 0, 7, 0, 7},
        // An edge on a tile boundary leaves out the tile beyond it.
        RangeCase{"WestHalfZ1", {-180, -10, 0, 10}, 1, 0, 0, 0, 1},
        RangeCase{"EastHalfZ1", {0, -10, 180, 10}, 1, 1, 1, 0, 1},
        RangeCase{"NorthOfEquatorZ1", {-10, 0, 10, 60}, 1, 0, 1, 0, 0},
        RangeCase{"SouthOfEquatorZ1", {-10, -60, 10, 0}, 1, 0, 1, 1, 1},
        // A box inside one tile at zoom 0 spans rows once the zoom is deep enough.
        RangeCase{"ThinAcrossEquatorZ4", {1, -1, 2, 1}, 4, 8, 8, 7, 8}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST(RangeTest, DeepestZoomStaysInsideTheMap) {
  // Longitude 180 gives x = 2^30, one past the last column, and the southern edge does the same
  // for rows. A tile here is about 3.4e-7 degrees wide, so a small rounding error is enough to
  // move an edge into another tile.
  TileRange r = RangeFor({179.9999999, -kMaxLatitude, 180, -85.05}, kMaxZoom);
  const int64_t last = (int64_t{1} << kMaxZoom) - 1;
  EXPECT_EQ(r.maxX, last);
  EXPECT_EQ(r.maxY, last);
  // Pulling the maximum back inside the map must not leave it below the minimum, which would turn
  // the range inside out.
  EXPECT_LE(r.minX, r.maxX);
  EXPECT_LE(r.minY, r.maxY);
}

struct BBoxTextCase {
  std::string name, text, error;  // error empty: accepted
};

class BBoxTextTest : public testing::TestWithParam<BBoxTextCase> {};

// Compares the message alone; the parsed box's numbers are not looked at.
TEST_P(BBoxTextTest, Reads) { EXPECT_EQ(ParseBBox(GetParam().text).error, GetParam().error); }

// The number of fields is judged apart from their contents: "1,2,,4" has four fields, so the empty
// one is blamed by name as maxlon. "nan" and "inf" are refused although common number parsers
// accept them. The limits themselves are allowed, as WholeMap shows. Equal edges get the "empty"
// message, and only a minimum above its maximum is called inverted.
INSTANTIATE_TEST_SUITE_P(
    Texts, BBoxTextTest,
    testing::Values(
        BBoxTextCase{"Plain", "116.2,39.8,116.6,40.1", ""},
        BBoxTextCase{"SpacesAndSigns", " -0.5, +51.2 ,0.3,51.7", ""},
        BBoxTextCase{"WholeMap", "-180,-85.0511287798066,180,85.0511287798066", ""},
        BBoxTextCase{"ThreeNumbers", "1,2,3", "want four numbers minlon,minlat,maxlon,maxlat"},
        BBoxTextCase{"FiveNumbers", "1,2,3,4,5", "want four numbers minlon,minlat,maxlon,maxlat"},
        BBoxTextCase{"Empty", "", "want four numbers minlon,minlat,maxlon,maxlat"},
        BBoxTextCase{"NotANumber", "1,x,3,4", "minlat \"x\" is not a number"},
        BBoxTextCase{"EmptyField", "1,2,,4", "maxlon \"\" is not a number"},
        BBoxTextCase{"NaN", "nan,2,3,4", "minlon \"nan\" is not a number"},
        BBoxTextCase{"Infinity", "1,2,inf,4", "maxlon \"inf\" is not a number"},
        BBoxTextCase{"LongitudeOutside", "-181,2,3,4", "minlon -181 is outside -180..180"},
        BBoxTextCase{"LatitudePastTheMap", "1,2,3,85.06",
                     "maxlat 85.06 is beyond the Web Mercator map's edge at ±85.0511"},
        BBoxTextCase{"SouthPole", "1,-90,3,4", "minlat -90 is beyond the Web Mercator map's edge at ±85.0511"},
        BBoxTextCase{"InvertedLongitudes", "116.6,39.8,116.2,40.1",
                     "inverted box: minlon 116.6 is east of maxlon 116.2"},
        BBoxTextCase{"InvertedLatitudes", "116.2,40.1,116.6,39.8",
                     "inverted box: minlat 40.1 is north of maxlat 39.8"},
        BBoxTextCase{"NoWidth", "5,1,5,2", "empty box: minlon and maxlon are both 5"},
        BBoxTextCase{"NoHeight", "1,2.5,2,2.5", "empty box: minlat and maxlat are both 2.5"}),
    [](const testing::TestParamInfo<BBoxTextCase>& info) { return info.param.name; });

struct ZoomTextCase {
  std::string name, text;
  // Compared only when error is empty; the refused rows fill them with 0.
  int min, max;
  std::string error;
};

class ZoomTextTest : public testing::TestWithParam<ZoomTextCase> {};

TEST_P(ZoomTextTest, Reads) {
  const ZoomTextCase& c = GetParam();
  ZoomResult r = ParseZoomRange(c.text);
  EXPECT_EQ(r.error, c.error);
  // After a refusal the test expects nothing of the value, so only the message is checked.
  if (c.error.empty()) {
    EXPECT_EQ(r.value.min, c.min);
    EXPECT_EQ(r.value.max, c.max);
  }
}

// Shared by the texts that do not have the form N or A-B. Well-formed text with unusable numbers
// gets a message of its own, as "10-31" and "15-10" do. "-1" belongs with the malformed ones, not
// with the zooms out of range.
const std::string kWantZoom = "want a zoom level N or a range A-B, from 0 to 30";

// A single number fills both ends, so "12" gives 12 and 12, and "7-7" is accepted as a range of
// one level.
INSTANTIATE_TEST_SUITE_P(
    Texts, ZoomTextTest,
    testing::Values(ZoomTextCase{"One", "12", 12, 12, ""}, ZoomTextCase{"Range", "0-15", 0, 15, ""},
                    ZoomTextCase{"RangeOfOne", "7-7", 7, 7, ""}, ZoomTextCase{"Deepest", "30", 30, 30, ""},
                    ZoomTextCase{"TooDeep", "10-31", 0, 0, "zoom 31 is above 30"},
                    ZoomTextCase{"Inverted", "15-10", 0, 0, "inverted range: 15 is above 10"},
                    ZoomTextCase{"Negative", "-1", 0, 0, kWantZoom},
                    ZoomTextCase{"OpenEnded", "3-", 0, 0, kWantZoom},
                    ZoomTextCase{"Word", "ten", 0, 0, kWantZoom}, ZoomTextCase{"Empty", "", 0, 0, kWantZoom},
                    ZoomTextCase{"Fraction", "1.5", 0, 0, kWantZoom},
                    ZoomTextCase{"TwoDashes", "1-2-3", 0, 0, kWantZoom}),
    [](const testing::TestParamInfo<ZoomTextCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tileproxy::seed
