// The embedded asset table: the blank terrain tile is there by name, in the
// directory tree, and its bytes are a valid gzip stream of a blank
// heightmap-1.0 tile (65x65 zero heights, child and water mask bytes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "assets/assets.hpp"

namespace tileproxy::assets {
namespace {

constexpr char kName[] = "data/smallterrain-blank.terrain";

TEST(AssetsTest, TableHoldsTheBlankTerrainTile) {
  const auto& table = Table();
  ASSERT_EQ(table.size(), 1u);
  auto it = table.find(kName);
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->second.name, kName);
  ASSERT_GE(it->second.bytes.size(), 18u);
  EXPECT_EQ(it->second.bytes[0], 0x1f);  // gzip magic
  EXPECT_EQ(it->second.bytes[1], 0x8b);
}

TEST(AssetsTest, TreeHasTheDataDirectoryWithTheFile) {
  const Dir& root = Tree();
  EXPECT_TRUE(root.files.empty());
  ASSERT_EQ(root.dirs.size(), 1u);
  auto data = root.dirs.find("data");
  ASSERT_NE(data, root.dirs.end());
  EXPECT_TRUE(data->second.dirs.empty());
  ASSERT_EQ(data->second.files.size(), 1u);
  EXPECT_EQ(data->second.files[0], "smallterrain-blank.terrain");
}

TEST(AssetsTest, BytesGunzipToABlankHeightmapTile) {
  const File& f = Table().at(kName);
  char path[] = "/tmp/tileproxy-asset-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, f.bytes.data(), f.bytes.size()), static_cast<ssize_t>(f.bytes.size()));
  close(fd);
  // gzip checks the stream's CRC and length as it decompresses.
  std::string cmd = std::string("gzip -dc < ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string raw;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) raw.append(buf, n);
  int status = pclose(p);
  unlink(path);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(raw.size(), 65u * 65u * 2u + 2u);
  EXPECT_EQ(raw.size(), BlankTerrainRawSize());
  EXPECT_EQ(raw.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
}  // namespace tileproxy::assets
