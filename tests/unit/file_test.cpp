// CheckNotExist and MkDir against a scratch directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file/file.hpp"

namespace tileproxy::file {
namespace {

// Each test gets a fresh directory from mkdtemp and removes it in TearDown, so paths made by one
// test are never seen by the next.
class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tileproxy-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  static bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string dir_;
};

TEST_F(FileOps, CheckNotExistOnlyForMissingPaths) {
  std::ofstream(at("file")) << "x";
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0777), 0);
  EXPECT_FALSE(CheckNotExist(at("file")));
  EXPECT_FALSE(CheckNotExist(at("dir")));
  EXPECT_TRUE(CheckNotExist(at("missing")));
  EXPECT_TRUE(CheckNotExist(at("missing/deeper/still")));
  EXPECT_TRUE(CheckNotExist(at("file/below-a-file")));  // nothing can be there
  // An empty name gives the scratch directory itself with a trailing slash, which exists.
  EXPECT_FALSE(CheckNotExist(at("")));
}

TEST_F(FileOps, MkDirMakesEveryMissingParent) {
  // With umask 027, 0777 & ~027 leaves 0750, the bits expected of the parent a/b below. The mask
  // belongs to the whole process, so it is put back right after the call.
  mode_t old = ::umask(027);
  EXPECT_EQ(MkDir(at("a/b/c/d")), 0);
  ::umask(old);
  ASSERT_TRUE(isDir(at("a/b/c/d")));
  struct stat st;
  ::stat(at("a/b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(MkDir(at("a/b/c/d")), 0);  // already there: nothing happens
  EXPECT_EQ(MkDir(at("a/b/c/d/")), 0);
  EXPECT_TRUE(isDir(at("a/b/c/d")));
  MkDir("");
}

TEST_F(FileOps, MkDirStaysSilentWhenAFileIsInTheWay) {
  std::ofstream(at("file")) << "x";
  EXPECT_EQ(MkDir(at("file/sub/dir")), ENOTDIR);  // the reason, for callers that ask
  MkDir(at("file"));
  EXPECT_FALSE(isDir(at("file")));
  EXPECT_FALSE(isDir(at("file/sub")));
}

TEST_F(FileOps, ConcurrentMkDirOfOneTreeAllSucceed) {
  std::vector<std::thread> threads;
  // i % 3 spreads the 16 threads over three leaves, so five or six race for each leaf and all of
  // them for the shared parents.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { MkDir(at("t/osm/tiles_v1/5/" + std::to_string(i % 3))); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(isDir(at("t/osm/tiles_v1/5/" + std::to_string(i))));
}

}  // namespace
}  // namespace tileproxy::file
