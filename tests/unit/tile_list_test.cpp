// The tile list reader: what a list holds, and what each bad line is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seed/tile_list.hpp"

namespace tileproxy::seed {
namespace {

TEST(TileListTest, ReadsTilesOnceInListedOrder) {
  TileListResult r = ParseTileList("# z x y\n10 843 388\n\n  0\t0 0\r\n10 843 388\n30 1073741823 0\n11 1 2");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.tiles, (std::vector<Tile>{{10, 843, 388}, {0, 0, 0}, {30, 1073741823, 0}, {11, 1, 2}}));
}

struct BadLine {
  std::string name, text, error;
};

class TileListErrorTest : public testing::TestWithParam<BadLine> {};

TEST_P(TileListErrorTest, NamesTheLine) {
  TileListResult r = ParseTileList(GetParam().text);
  EXPECT_EQ(r.error, GetParam().error);
  EXPECT_TRUE(r.tiles.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TileListErrorTest,
    testing::Values(BadLine{"TwoFields", "1 0 0\n10 843\n", "line 2: want \"z x y\", got \"10 843\""},
                    BadLine{"Slashes", "10/843/388", "line 1: want \"z x y\", got \"10/843/388\""},
                    BadLine{"NotANumber", "10 84x 388", "line 1: want \"z x y\", got \"10 84x 388\""},
                    BadLine{"ZoomTooDeep", "31 0 0", "line 1: zoom 31 is outside 0..30"},
                    BadLine{"NegativeZoom", "-1 0 0", "line 1: zoom -1 is outside 0..30"},
                    BadLine{"ColumnOutside", "\n\n2 4 0", "line 3: tile 4,0 is outside zoom 2 (0..3)"},
                    BadLine{"NegativeRow", "2 0 -1", "line 1: tile 0,-1 is outside zoom 2 (0..3)"}),
    [](const testing::TestParamInfo<BadLine>& info) { return info.param.name; });

TEST(TileListTest, UnreadableFileIsNamed) {
  TileListResult r = ReadTileList("/nonexistent/list.txt");
  EXPECT_EQ(r.error, "cannot read /nonexistent/list.txt: No such file or directory");
}

}  // namespace
}  // namespace tileproxy::seed
