// The disk tile store in a scratch working directory: layout, reads, the
// write-once rule, atomic placement, and failures to create.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/tile_store.hpp"

namespace tileproxy::storage {
namespace {

// Gives each test its own scratch directory as the working directory, since the store's paths
// start with "./tiles". The working directory and the umask belong to the whole process, so two of
// these tests can't run at once in threads of one process.
class TileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it picks over the six X's, so this must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/tileproxy-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // Fixes the mask so that the modes tested below don't depend on who runs the tests: 0777
    // without 022 is 0755, and 0666 without 022 is 0644.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    // Leaves the scratch directory before it is deleted, so that the process isn't left in a
    // directory that no longer exists and the next SetUp can read its working directory.
    ASSERT_EQ(::chdir(oldCwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // A file that can't be opened reads as an empty string, so callers compare with content that
  // isn't empty.
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Replaces what the file held. The parent directory must exist already, and a failed write goes
  // unreported.
  static void write(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
  }
  // stat follows symbolic links, so a link that leads nowhere counts as absent.
  static bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  static mode_t mode(const std::string& path) {
    // Zeroed first, so that a missing path gives mode 0 and fails the comparison instead of
    // yielding stray bits.
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  // A directory that can't be opened gives an empty list, the same as an empty one.
  static std::vector<std::string> list(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    // readdir promises no order; sorting lets two listings be compared as they are.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_, oldCwd_;
  mode_t oldMask_ = 0;
};

TEST_F(TileStore, PathsPutZThenXThenY) {
  // The arguments go x, y, z while the path goes z, x, y, so 4, 5, 3 ends in 3/4/5.png. The three
  // values differ so that a swap shows.
  EXPECT_EQ(TilePath(4, 5, 3, "osm"), "./tiles/osm/tiles_v1/3/4/5.png");
  EXPECT_EQ(StorePath(4, 3, "osm"), "./tiles/osm/tiles_v1/3/4");
  EXPECT_EQ(TilePath(-1, -2, -3, "google"), "./tiles/google/tiles_v1/-3/-1/-2.png");
  // The longest numbers an int64_t can print, 20 and 19 characters, must come out whole.
  EXPECT_EQ(TilePath(INT64_MIN, INT64_MAX, 0, "k"),
            "./tiles/k/tiles_v1/0/-9223372036854775808/9223372036854775807.png");
}

TEST_F(TileStore, SaveCreatesTheTreeAndTheExactFile) {
  // The explicit length of 7 keeps the NUL in the middle, so the test would notice a store that
  // treats tile data as a C string.
  std::string data("\x89PNG\0\r\n", 7);
  data += std::string(3000, 'q');
  ASSERT_TRUE(SaveMapTile(4, 5, 3, "osm", data));
  for (const char* d : {"tiles", "tiles/osm", "tiles/osm/tiles_v1", "tiles/osm/tiles_v1/3", "tiles/osm/tiles_v1/3/4"})
    EXPECT_EQ(mode(d), 0755u) << d;
  EXPECT_EQ(list("tiles/osm/tiles_v1/3/4"), std::vector<std::string>{"5.png"});  // no temporary left
  EXPECT_EQ(mode("tiles/osm/tiles_v1/3/4/5.png"), 0644u);
  EXPECT_EQ(read("tiles/osm/tiles_v1/3/4/5.png"), data);

  Tile t = GetMapTile(4, 5, 3, "osm");
  EXPECT_EQ(t.data, data);
  EXPECT_FALSE(t.error);

  Tile miss = GetMapTile(4, 6, 3, "osm");
  EXPECT_TRUE(miss.data.empty());
  // A miss is told by the error code; empty data alone doesn't say so, because an empty file gives
  // no error.
  EXPECT_EQ(miss.error, std::errc::no_such_file_or_directory);
  Tile elsewhere = GetMapTile(1, 1, 1, "google");
  EXPECT_EQ(elsewhere.error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(list("tiles"), std::vector<std::string>{"osm"});  // a lookup creates nothing
}

// True means that a usable tile stands at the name afterwards, not that these bytes were written.
// One later body is longer and one shorter than the first, so both overwriting and truncating
// would change what is read.
TEST_F(TileStore, AStoredTileIsNeverReplaced) {
  ASSERT_TRUE(SaveMapTile(1, 2, 3, "osm", "first version"));
  EXPECT_TRUE(SaveMapTile(1, 2, 3, "osm", "second, longer version"));
  EXPECT_TRUE(SaveMapTile(1, 2, 3, "osm", "x"));
  EXPECT_EQ(read("tiles/osm/tiles_v1/3/1/2.png"), "first version");
}

TEST_F(TileStore, NegativeCoordinatesKeepTheirSign) {
  ASSERT_TRUE(SaveMapTile(-1, -2, -3, "google", "neg"));
  EXPECT_EQ(read("tiles/google/tiles_v1/-3/-1/-2.png"), "neg");
  EXPECT_EQ(GetMapTile(-1, -2, -3, "google").data, "neg");
  // The same numbers without their signs must miss, which shows that the minus isn't dropped on
  // either side.
  EXPECT_TRUE(GetMapTile(1, 2, 3, "google").data.empty());
}

// A lookup builds the tile's path itself: it must be the very path a store writes.
TEST_F(TileStore, ALookupFindsWhatAStoreWroteAtAnyCoordinates) {
  // A long key joined with the rest of the path shows that neither side cuts a path short.
  const std::string longKey(150, 'k');
  const struct {
    int64_t x, y, z;
    std::string key;
  } cases[] = {{INT64_MIN, INT64_MAX, INT64_MIN, "osm"}, {0, 0, 0, longKey}, {123456, -7, 19, "tianditu_img"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveMapTile(c.x, c.y, c.z, c.key, "tile " + std::to_string(c.x)));
    EXPECT_EQ(GetMapTile(c.x, c.y, c.z, c.key).data, "tile " + std::to_string(c.x)) << TilePath(c.x, c.y, c.z, c.key);
    // Looking one level up must miss, so the hit above came from the tile's own z. Even for
    // INT64_MIN, adding 1 doesn't overflow.
    EXPECT_TRUE(GetMapTile(c.x, c.y, c.z + 1, c.key).data.empty());
  }
}

// An empty file is neither a hit nor a miss: no bytes and no error. A store treats it as debris,
// so the write-once rule doesn't protect it.
TEST_F(TileStore, AnEmptyFileReadsAsNoBytesAndIsReplacedByTheNextStore) {
  ASSERT_EQ(std::system("mkdir -p tiles/osm/tiles_v1/0/0 && : > tiles/osm/tiles_v1/0/0/0.png"), 0);
  Tile t = GetMapTile(0, 0, 0, "osm");
  EXPECT_TRUE(t.data.empty());
  EXPECT_FALSE(t.error);
  Debris debris = Debris::None;
  EXPECT_TRUE(SaveMapTile(0, 0, 0, "osm", "fetched", nullptr, &debris));
  EXPECT_EQ(debris, Debris::Empty);
  EXPECT_EQ(read("tiles/osm/tiles_v1/0/0/0.png"), "fetched");
}

// Whatever stands at a tile's name that OpenMapTile would not serve is debris:
// reported, and (but for a directory) replaced in one step by the tile, with
// nothing left beside it. A usable tile, also behind a symbolic link, stays.
TEST_F(TileStore, DebrisAtATilesNameIsReportedAndReplaced) {
  // One thing standing at 5.png before a store, with what the store must report and leave behind.
  struct Case {
    const char* what;
    const char* make;  // shell command run in tiles/osm/tiles_v1/3/4
    Debris debris;
    // The expected return value. It is true for a usable old tile as well, although the new bytes
    // are then dropped.
    bool stored;
    bool replaced;  // 5.png holds the new tile afterwards
  } cases[] = {
      {"empty file", ": > 5.png", Debris::Empty, true, true},
      {"fifo", "mkfifo 5.png", Debris::NotRegular, true, true},
      {"dangling symlink", "ln -s nowhere.png 5.png", Debris::DanglingSymlink, true, true},
      {"symlink loop", "ln -s 5.png 5.png", Debris::DanglingSymlink, true, true},
      {"symlink to a directory", "mkdir d && ln -s d 5.png", Debris::NotRegular, true, true},
      {"symlink to an empty file", ": > e && ln -s e 5.png", Debris::Empty, true, true},
      {"directory", "mkdir 5.png", Debris::Directory, false, false},
      {"usable tile", "printf old > 5.png", Debris::None, true, false},
      {"symlink to a usable tile", "printf old > t && ln -s t 5.png", Debris::None, true, false},
      {"unreadable file", "printf old > 5.png && chmod 000 5.png", Debris::Unreadable, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Permission bits stop no read of root's.
    if (c.debris == Debris::Unreadable && ::geteuid() == 0) continue;
    ASSERT_EQ(std::system("rm -rf tiles && mkdir -p tiles/osm/tiles_v1/3/4"), 0);
    ASSERT_EQ(std::system((std::string("cd tiles/osm/tiles_v1/3/4 && ") + c.make).c_str()), 0);
    // Taken after the row's command, so it includes helpers such as d, e and t, and the later
    // comparison proves that a link's target stays when the link is replaced.
    auto before = list("tiles/osm/tiles_v1/3/4");
    std::error_code why;
    // Starts as Empty, a value the usable-tile rows don't expect, so those rows pass only if the
    // call itself sets None.
    Debris debris = Debris::Empty;
    EXPECT_EQ(SaveMapTile(4, 5, 3, "osm", "the fetched tile", &why, &debris), c.stored);
    EXPECT_EQ(debris, c.debris);
    // The error code stays clear on success; the directory row is the one that fails, because a
    // file can't be renamed over a directory.
    EXPECT_EQ(why, c.stored ? std::error_code() : std::make_error_code(std::errc::is_a_directory));
    EXPECT_EQ(list("tiles/osm/tiles_v1/3/4"), before);  // no temporary left, nothing else taken out
    struct stat st {};
    // lstat looks at the name itself. With stat, a link left in place and now leading to a good
    // tile would pass for a regular file.
    ASSERT_EQ(::lstat("tiles/osm/tiles_v1/3/4/5.png", &st), 0);
    if (c.replaced) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(GetMapTile(4, 5, 3, "osm").data, "the fetched tile");
    } else if (c.debris == Debris::Directory) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(GetMapTile(4, 5, 3, "osm").data, "old");
    }
  }
  ASSERT_EQ(std::system("chmod -R u+rwx tiles"), 0);
}

TEST_F(TileStore, WriterGetsTheBytesOnceBeforeTheFileExists) {
  int calls = 0;
  // Starts true, so the check below also fails if the writer is never called.
  bool fileExistedAtWrite = true;
  std::string got;
  Writer writer = [&](std::string_view bytes) {
    ++calls;
    // Appends rather than assigns, so bytes handed over twice or in pieces would show in the
    // content or in the call count.
    got.append(bytes);
    fileExistedAtWrite = exists("tiles/osm/tiles_v1/9/8/7.png");
  };
  EXPECT_TRUE(SaveMapTileWithReader(8, 7, 9, "osm", "tile body", writer));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "tile body");
  EXPECT_FALSE(fileExistedAtWrite);
  EXPECT_EQ(read("tiles/osm/tiles_v1/9/8/7.png"), "tile body");

  // A null writer is accepted, and the tile is stored all the same.
  EXPECT_TRUE(SaveMapTileWithReader(8, 8, 9, "osm", "no writer", nullptr));
  EXPECT_EQ(read("tiles/osm/tiles_v1/9/8/8.png"), "no writer");
}

TEST_F(TileStore, CreationFailuresReturnFalseAndLeaveNothing) {
  // Running as root, permission bits would not stop the writes: a file standing
  // where a directory must go does.
  struct Case {
    const char* blocker;  // made a regular file
    const char* remains;  // what the directory above it holds afterwards
  } cases[] = {
      {"tiles", "."},
      {"tiles/osm", "tiles"},
      {"tiles/osm/tiles_v1/3", "tiles/osm/tiles_v1"},
      {"tiles/osm/tiles_v1/3/4", "tiles/osm/tiles_v1/3"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(std::system("rm -rf tiles"), 0);
    // For "tiles" rfind finds no slash and substr keeps the whole name, so parent equals the
    // blocker and there is nothing to create. For "tiles/osm" the parent is "tiles".
    std::string parent = std::string(c.blocker).substr(0, std::string(c.blocker).rfind('/'));
    if (parent != c.blocker) {
      ASSERT_EQ(std::system(("mkdir -p " + parent).c_str()), 0);
    }
    write(c.blocker, "not a directory");
    auto before = list(c.remains);
    int calls = 0;
    std::error_code why;
    EXPECT_FALSE(SaveMapTileWithReader(4, 5, 3, "osm", "data", [&](std::string_view) { ++calls; }, &why))
        << c.blocker;
    EXPECT_EQ(why, std::errc::not_a_directory) << c.blocker;
    // The writer gets the bytes even though the tile can't be kept: a failed store must not cost
    // the caller the data.
    EXPECT_EQ(calls, 1) << c.blocker;
    // The listing is the same as before, so neither a temporary nor a new directory was left next
    // to the blocker.
    EXPECT_EQ(list(c.remains), before) << c.blocker;
    EXPECT_EQ(read(c.blocker), "not a directory");
    Tile t = GetMapTile(4, 5, 3, "osm");
    EXPECT_TRUE(t.data.empty());
    // Opening a path below a regular file fails with "not a directory", yet the lookup has to
    // report an ordinary miss. Only the store names the real reason.
    EXPECT_EQ(t.error, std::errc::no_such_file_or_directory) << c.blocker;
  }
}

// If this were reported as a miss, it would look like a tile that just hasn't been stored yet,
// while in fact no store can put one there.
TEST_F(TileStore, ADirectoryInTheTilesPlaceIsAReadErrorNotAMiss) {
  ASSERT_EQ(std::system("mkdir -p tiles/osm/tiles_v1/3/4/5.png"), 0);
  Tile t = GetMapTile(4, 5, 3, "osm");
  EXPECT_TRUE(t.data.empty());
  EXPECT_TRUE(t.error);
  EXPECT_NE(t.error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(SaveMapTile(4, 5, 3, "osm", "data"));  // left alone, and the tile not kept
  EXPECT_TRUE(list("tiles/osm/tiles_v1/3/4/5.png").empty());
}

// A writer killed on the named-temporary path leaves its hidden file beside
// the tile. It is never read as the tile, and a later store puts the whole tile
// in place without touching it (it may belong to a write still running).
TEST_F(TileStore, ALeftoverTemporaryIsNoTile) {
  // A tile's y and a temporary's name made from it: a dot, the tile's file name, then ".tmp-" and
  // two numbers.
  struct Case {
    int64_t y;
    const char* temp;
  } cases[] = {{5, ".5.png.tmp-4242-0"}, {-2, ".-2.png.tmp-1-17"}, {0, ".0.png.tmp-99999-3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temp);
    // The tree isn't emptied between rows; they share the directory and differ in y, so earlier
    // tiles and temporaries stay beside the later ones.
    ASSERT_EQ(std::system("mkdir -p tiles/osm/tiles_v1/3/4"), 0);
    std::string temp = std::string("tiles/osm/tiles_v1/3/4/") + c.temp;
    write(temp, std::string(2000, 'p'));  // half a tile, as a crash leaves it
    Tile t = GetMapTile(4, c.y, 3, "osm");
    EXPECT_TRUE(t.data.empty());
    EXPECT_EQ(t.error, std::errc::no_such_file_or_directory);
    ASSERT_TRUE(SaveMapTile(4, c.y, 3, "osm", "the whole tile"));
    EXPECT_EQ(GetMapTile(4, c.y, 3, "osm").data, "the whole tile");
    EXPECT_EQ(read(temp), std::string(2000, 'p'));
  }
}

TEST_F(TileStore, ConcurrentWritersLeaveOneWholeTileAndReadersNeverSeePart) {
  constexpr int kWriters = 16;
  std::vector<std::string> versions;
  // Each version has its own letter and its own length, from 262144 to 262159 bytes, so a cut tile
  // or a mix of two writers' bytes equals none of them.
  for (int i = 0; i < kWriters; ++i) versions.push_back(std::string(256 * 1024 + i, static_cast<char>('a' + i)));
  std::set<std::string> allowed(versions.begin(), versions.end());
  std::atomic<bool> go{false}, done{false};
  // partial counts reads that match no whole version, and hits counts reads that returned data.
  // Without hits, the test could pass with readers that saw nothing.
  std::atomic<int> partial{0}, hits{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      std::string buf;
      while (!done) {
        // A result that converts to false means the read worked; misses before the first tile
        // lands are passed over.
        if (!GetMapTileInto(1, 1, 1, "osm", buf)) {
          if (!buf.empty() && !allowed.count(buf)) ++partial;
          if (!buf.empty()) ++hits;
        }
      }
    });
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop changes it while the threads are starting; the rest
    // is shared by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (SaveMapTile(1, 1, 1, "osm", versions[i])) ++ok;
    });
  }
  // Releases the waiting readers and writers together, so that they overlap as much as possible.
  go = true;
  // With the writers joined the tile is surely in place, so the wait for 50 hits that follows can
  // end; done is set only after that wait.
  for (auto& t : writers) t.join();
  while (hits < 50) std::this_thread::yield();
  done = true;
  for (auto& t : threads) t.join();
  // The writers that lost the race also report success, since a whole tile is in place for them
  // too.
  EXPECT_EQ(ok.load(), kWriters);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_TRUE(allowed.count(read("tiles/osm/tiles_v1/1/1/1.png")));
  EXPECT_EQ(list("tiles/osm/tiles_v1/1/1"), std::vector<std::string>{"1.png"});
}

// A lookup that failed for want of descriptors, memory or a working disk is no
// miss; what the store replaces or leaves at a tile's name is.
TEST(StoredFile, OnlyFailuresOfReadingItselfAreNoMiss) {
  struct Case {
    int error;
    bool failed;
  };
  for (Case c : {Case{0, false}, Case{ENOENT, false}, Case{ENOTDIR, false}, Case{EISDIR, false},
                 Case{ENXIO, false}, Case{EACCES, false}, Case{ELOOP, false}, Case{EMFILE, true},
                 Case{ENFILE, true}, Case{ENOMEM, true}, Case{EIO, true}, Case{ENOTCONN, true},
                 Case{ESTALE, true}}) {
    StoredFile f;
    if (c.error) f.error = std::error_code(c.error, std::generic_category());
    EXPECT_EQ(f.ReadFailed(), c.failed) << std::strerror(c.error);
  }
}

// A refresh replaces a stored tile in one step: readers meet the old tile or
// the new one whole, one that has the old open reads it to its end, and no
// temporary stays beside the tile.
TEST_F(TileStore, AReplacedTileIsTheOldOrTheNewWholeNeverAMix) {
  const std::string old(300 * 1024, 'o'), fresh(200 * 1024 + 7, 'n');
  ASSERT_TRUE(SaveMapTile(1, 1, 1, "osm", old));
  StoredFile held = OpenMapTile(1, 1, 1, "osm");
  ASSERT_TRUE(held.fd);

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      std::string buf;
      while (!done) {
        EXPECT_FALSE(GetMapTileInto(1, 1, 1, "osm", buf));  // never a miss while it is replaced
        if (buf != old && buf != fresh) ++mixed;
        ++reads;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(ReplaceMapTile(1, 1, 1, "osm", i % 2 ? old : fresh));
    while (reads < 10 * (i + 1)) std::this_thread::yield();
  }
  ASSERT_FALSE(ReplaceMapTile(1, 1, 1, "osm", fresh));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(read("tiles/osm/tiles_v1/1/1/1.png"), fresh);
  EXPECT_EQ(mode("tiles/osm/tiles_v1/1/1/1.png"), 0644u);
  EXPECT_EQ(list("tiles/osm/tiles_v1/1/1"), std::vector<std::string>{"1.png"});

  std::string got(old.size() + 1, '\0');
  EXPECT_EQ(::pread(held.fd.get(), got.data(), got.size(), 0), static_cast<ssize_t>(old.size()));
  got.resize(old.size());
  EXPECT_EQ(got, old);
}

TEST_F(TileStore, AFailedReplacementLeavesTheTileAndNothingElse) {
  ASSERT_TRUE(SaveMapTile(1, 2, 3, "osm", "kept"));
  // A directory at the name of another tile: rename(2) refuses to put a file there.
  ASSERT_EQ(::mkdir("tiles/osm/tiles_v1/3/1/9.png", 0755), 0);
  EXPECT_EQ(ReplaceMapTile(1, 9, 3, "osm", "new"), std::errc::is_a_directory);
  EXPECT_EQ(list("tiles/osm/tiles_v1/3/1"), (std::vector<std::string>{"2.png", "9.png"}));
  // No column to write in.
  EXPECT_EQ(ReplaceMapTile(5, 2, 3, "osm", "new"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read("tiles/osm/tiles_v1/3/1/2.png"), "kept");
}

TEST_F(TileStore, AConfirmedTileIsFreshAgainWithItsBytesAndAccessTime) {
  ASSERT_TRUE(SaveMapTile(1, 2, 3, "osm", "confirmed bytes"));
  const std::string path = "tiles/osm/tiles_v1/3/1/2.png";
  const struct timespec old[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  EXPECT_EQ(OpenMapTile(1, 2, 3, "osm").modified, 2000000);

  const time_t before = ::time(nullptr);
  EXPECT_FALSE(ConfirmMapTile(1, 2, 3, "osm"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000);
  EXPECT_GE(OpenMapTile(1, 2, 3, "osm").modified, before);
  EXPECT_EQ(read(path), "confirmed bytes");
  EXPECT_EQ(ConfirmMapTile(1, 3, 3, "osm"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tileproxy::storage
