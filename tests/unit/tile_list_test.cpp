// The tile list reader: what a list holds, and what each bad line is told.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "seed/tile_list.hpp"

namespace tileproxy::seed {
namespace {

TEST(TileListTest, ReadsTilesOnceInListedOrder) {
  // One text mixes a comment line, a blank line, leading spaces, a tab, a carriage return before
  // the line feed, and a last line with no line feed. 10 843 388 is listed twice and kept once, at
  // its first place. 1073741823 is 2^30 - 1, the last column at zoom 30.
  TileListResult r = ParseTileList("# z x y\n10 843 388\n\n  0\t0 0\r\n10 843 388\n30 1073741823 0\n11 1 2");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.tiles, (std::vector<Tile>{{10, 843, 388}, {0, 0, 0}, {30, 1073741823, 0}, {11, 1, 2}}));
}

// The name becomes the test's suffix, so it must be unique and made of letters and digits.
struct BadLine {
  std::string name, text, error;
};

class TileListErrorTest : public testing::TestWithParam<BadLine> {};

TEST_P(TileListErrorTest, NamesTheLine) {
  TileListResult r = ParseTileList(GetParam().text);
  EXPECT_EQ(r.error, GetParam().error);
  // A bad line discards the whole list: TwoFields and LongLine both have a good first line, yet no
  // tile comes back.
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
                    BadLine{"NegativeRow", "2 0 -1", "line 1: tile 0,-1 is outside zoom 2 (0..3)"},
                    BadLine{"CommentAfterTwoFields", "1 0 # 0", "line 1: want \"z x y\", got \"1 0 # 0\""},
                    BadLine{"LongLine", "0 0 0\n" + std::string(1025, ' ') + "\n", "line 2: longer than 1024 bytes"},
                    BadLine{"LongComment", "# " + std::string(1023, 'c'), "line 1: longer than 1024 bytes"}),
    [](const testing::TestParamInfo<BadLine>& info) { return info.param.name; });

TEST(TileListTest, TrailingCommentsAndLongestLine) {
  // The prefix is 7 bytes, so the line is exactly 1024 bytes, the longest accepted.
  std::string longest = "3 6 3 #" + std::string(1024 - 7, '-');
  TileListResult r = ParseTileList("1 0 1 # the west\n2 3 3#no blank\n\t# indented\n" + longest);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.tiles, (std::vector<Tile>{{1, 0, 1}, {2, 3, 3}, {3, 6, 3}}));
}

// A file read through its stream: lines that straddle the reader's chunks, a
// last line without a line feed, and an endless line.
class TileListFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkstemp overwrites the X's in place, so this must be a writable array.
    char name[] = "/tmp/tile_list_test.XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void write(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string path_;
};

TEST_F(TileListFileTest, LinesAcrossChunks) {
  // 65,536 bytes is the reader's chunk: pad so that a tile's line spans the boundary.
  std::string text;
  while (text.size() < 65536 - 3) text += "# pad " + std::string(50, '.') + "\n";
  // The cut falls inside a comment line. The line feed then takes offset 65533 and "10" takes
  // 65534 and 65535, so the chunk ends between the zoom and the column.
  text.resize(65536 - 3);
  text += "\n10 843 388\n5 1 2";
  write(text);
  TileListResult r = ReadTileList(path_);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.tiles, (std::vector<Tile>{{10, 843, 388}, {5, 1, 2}}));
}

TEST_F(TileListFileTest, LongLineAcrossChunksIsNamed) {
  std::string text;
  // These lines take 6000 bytes, so the 70,000 sevens run past the first 65,536-byte chunk.
  for (int i = 0; i < 1000; ++i) text += "0 0 0\n";
  text += std::string(70000, '7');
  write(text);
  EXPECT_EQ(ReadTileList(path_).error, "line 1001: longer than 1024 bytes");
}

TEST(TileListTest, EndlessInputStopsAtTheFirstLine) {
  // This device never ends and never yields a line feed, so the reader must stop on length alone.
  TileListResult r = ReadTileList("/dev/zero");
  EXPECT_EQ(r.error, "line 1: longer than 1024 bytes");
  EXPECT_TRUE(r.tiles.empty());
}

TEST(TileListTest, UnreadableFileIsNamed) {
  TileListResult r = ReadTileList("/nonexistent/list.txt");
  EXPECT_EQ(r.error, "cannot read /nonexistent/list.txt: No such file or directory");
}

}  // namespace
}  // namespace tileproxy::seed
