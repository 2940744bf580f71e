// The hot-file table: what it holds, what it gives up when full, how soon it
// notices a file changed under it, and the setting that turns it on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file/open.hpp"
#include "hot/hot_files.hpp"
#include "hot/setting.hpp"
#include "hot/table.hpp"
#include "static/file_body.hpp"
#include "http/limits.hpp"
#include "storage/tile_store.hpp"

namespace {

using tileproxy::hot::Handle;
using tileproxy::hot::Table;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hot_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name, const std::string& bytes) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Opens path and hands it to the table, as the request path does on a miss.
Handle keep(Table& t, const std::string& path, int64_t nowMs) {
  tileproxy::file::Opened o = tileproxy::file::OpenForReading(AT_FDCWD, path.c_str(), false);
  EXPECT_EQ(o.error, 0) << path;
  return t.Keep(path, std::move(o.fd), o.st, nowMs);
}

TEST(HotTable, LendsTheSameOpenFileUntilItIsReplaced) {
  TempDir dir;
  std::string a = dir.File("a.png", "aaaa");
  Table t(16);
  EXPECT_EQ(t.Find(a, 0), nullptr);
  Handle kept = keep(t, a, 0);
  Handle found = t.Find(a, 10);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->fd.get(), kept->fd.get());
  EXPECT_EQ(found->st.st_size, 4);
  EXPECT_EQ(t.Find(dir.Path() + "/b.png", 10), nullptr);
  EXPECT_EQ(t.Size(), 1u);
}

TEST(HotTable, HoldsNoMoreThanItsCapacityAndClosesWhatItGivesUp) {
  TempDir dir;
  Table t(8);
  std::vector<std::weak_ptr<const tileproxy::hot::HotFile>> seen;
  for (int i = 0; i < 100; ++i) seen.push_back(keep(t, dir.File(std::to_string(i), "x"), 0));
  EXPECT_EQ(t.Size(), 8u);
  size_t open = 0;
  for (auto& w : seen) open += !w.expired();
  EXPECT_EQ(open, 8u);  // every file given up was closed once its answer let go
}

TEST(HotTable, FilesAskedForOftenOutlastFilesAskedForOnce) {
  TempDir dir;
  Table t(8);
  std::vector<std::string> first, later;
  for (int i = 0; i < 8; ++i) first.push_back(dir.File("f" + std::to_string(i), "x"));
  for (int i = 0; i < 4; ++i) later.push_back(dir.File("l" + std::to_string(i), "x"));
  for (auto& p : first) keep(t, p, 0);
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 4; ++i) ASSERT_NE(t.Find(first[i], 1), nullptr);
  for (auto& p : later) keep(t, p, 2);
  for (int i = 0; i < 4; ++i) EXPECT_NE(t.Find(first[i], 3), nullptr) << "used file " << i << " was given up";
  for (int i = 4; i < 8; ++i) EXPECT_EQ(t.Find(first[i], 3), nullptr) << "unused file " << i << " was kept";
  for (auto& p : later) EXPECT_NE(t.Find(p, 3), nullptr);
}

TEST(HotTable, AFileChangedInPlaceIsNoticedAtOnceAndOneReplacedWithinASecond) {
  enum Seen { Held, Gone, Either };
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    Seen atOnce;  // before the path is looked at again
    Seen after;   // once a second has passed
  } cases[] = {
      {"unchanged", [](const std::string&) {}, Held, Held},
      // Changes to the held inode itself show in its own status at once.
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "b"; }, Gone,
       Gone},
      {"rewritten shorter in place", [](const std::string& p) { std::ofstream(p, std::ios::binary) << "bb"; }, Gone,
       Gone},
      {"made unreadable", [](const std::string& p) { ::chmod(p.c_str(), 0); }, Gone, Gone},
      // Another file at the path: found by the look at the path. (The held
      // inode's change time moves too, unless the change falls in the tick it
      // was written in, so it may be seen sooner.)
      {"deleted", [](const std::string& p) { ::unlink(p.c_str()); }, Either, Gone},
      {"replaced by a rename",
       [](const std::string& p) {
         std::ofstream(p + ".new", std::ios::binary) << "bbbb";
         ::rename((p + ".new").c_str(), p.c_str());
       },
       Either, Gone},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string p = dir.File("t.png", "aaaa");
    Table t(4);
    keep(t, p, 1000);
    c.change(p);
    bool heldAtOnce = t.Find(p, 1999) != nullptr;
    if (c.atOnce != Either) {
      EXPECT_EQ(heldAtOnce, c.atOnce == Held) << c.name;
    }
    EXPECT_EQ(t.Find(p, 2000) != nullptr, c.after == Held) << c.name;
    EXPECT_EQ(t.Size(), c.after == Held ? 1u : 0u) << c.name;
    // Still as it was a second later (nothing flips back).
    EXPECT_EQ(t.Find(p, 3000) != nullptr, c.after == Held) << c.name;
  }
}

TEST(HotTable, ManyThreadsFindKeepAndCheckAtOnce) {
  // Run under ThreadSanitizer this holds the table's locking to account.
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) paths.push_back(dir.File(std::to_string(i), "x"));
  Table t(512);  // two shards, each full before the run ends
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 4000; ++i) {
        const std::string& p = paths[(i * 7 + k * 13) % paths.size()];
        int64_t now = i / 100 * 1000;  // every entry falls due for its check again and again
        Handle h = t.Find(p, now);
        if (!h) h = keep(t, p, now);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->path, p);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(t.Size(), 512u);
}

TEST(HotTable, AnEmptyTableHoldsNothingButStillHandsTheFileBack) {
  TempDir dir;
  std::string a = dir.File("a", "aa");
  Table t(0);
  Handle h = keep(t, a, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_GE(h->fd.get(), 0);
  EXPECT_EQ(t.Find(a, 0), nullptr);
}

TEST(HotTable, ALentDescriptorOutlivesTheTableWhileItsBodyIsSent) {
  TempDir dir;
  std::string a = dir.File("a", "0123456789");
  auto t = std::make_unique<Table>(4);
  Handle h = keep(*t, a, 0);
  tileproxy::http::FileBody body(tileproxy::file::SharedFd(h, &h->fd), 2, 5);
  h.reset();
  t.reset();
  char buf[16];
  ASSERT_EQ(body.Read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "23456");
}

TEST(HotFiles, TheStoreLendsAHeldTileOnlyWhenEnabled) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  ASSERT_EQ(std::system("mkdir -p tiles/osm/tiles_v1/3/4 && printf abc > tiles/osm/tiles_v1/3/4/5.png && "
                        ": > tiles/osm/tiles_v1/3/4/6.png"),
            0);
  using tileproxy::storage::OpenMapTile;
  EXPECT_FALSE(OpenMapTile(4, 5, 3, "osm").lent);  // off: opened anew each time

  tileproxy::hot::Enable(16);
  auto first = OpenMapTile(4, 5, 3, "osm");
  auto second = OpenMapTile(4, 5, 3, "osm");
  auto empty = OpenMapTile(4, 6, 3, "osm");
  auto missing = OpenMapTile(4, 7, 3, "osm");
  tileproxy::hot::Enable(0);
  ASSERT_EQ(chdir(cwd), 0);

  ASSERT_TRUE(first.lent);
  EXPECT_EQ(first.size, 3u);
  ASSERT_TRUE(second.lent);
  EXPECT_EQ(second.Descriptor(), first.Descriptor());
  EXPECT_FALSE(empty.lent);  // an empty file is a miss: nothing worth holding
  EXPECT_EQ(empty.size, 0u);
  EXPECT_LT(missing.Descriptor(), 0);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
}

TEST(HotFiles, AFileRewrittenInPlaceIsAnsweredWithItsNewLengthAtOnce) {
  // As `cp` over it or `>` leave it: the same inode, truncated and written
  // again, shrinking and growing, each time looked at straight after.
  TempDir dir;
  std::string p = dir.File("t.terrain", std::string(3000, 'a'));
  tileproxy::hot::Enable(16);
  for (int i = 0; i < 40; ++i) {
    std::string bytes(i % 2 ? 1000 + i : 5000 - i, static_cast<char>('b' + i % 20));
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    tileproxy::file::Opened o = tileproxy::hot::OpenForReading(p.c_str(), p.size(), false);
    ASSERT_EQ(o.error, 0);
    ASSERT_EQ(o.st.st_size, static_cast<off_t>(bytes.size())) << "rewrite " << i;
    std::string got(bytes.size() + 1, '\0');
    ASSERT_EQ(tileproxy::file::PreadFull(o.Descriptor(), got.data(), got.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    got.resize(bytes.size());
    ASSERT_EQ(got, bytes) << "rewrite " << i;
    // Held again: the next look finds the file as it is now.
    ASSERT_TRUE(tileproxy::hot::OpenForReading(p.c_str(), p.size(), false).lent) << "rewrite " << i;
  }
  tileproxy::hot::Enable(0);
}

TEST(HotTilesSetting, WholeNumbersUpToTheMaximumOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {nullptr, true, 7},  {"0", true, 0},      {"20000", true, 20000}, {"1000000", true, 1000000},
      {"1000001", false, 7}, {"-1", false, 7},  {"", false, 7},        {"2k", false, 7},
      {" 5", false, 7},
  };
  for (const Case& c : cases) {
    if (c.text) setenv(tileproxy::hot::kHotTilesEnv, c.text, 1);
    else unsetenv(tileproxy::hot::kHotTilesEnv);
    uint64_t v = 7;
    auto err = tileproxy::hot::LoadHotTiles(v);
    EXPECT_EQ(!err, c.ok) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(v, c.value) << (c.text ? c.text : "(unset)");
    if (err) {
      EXPECT_NE(err->find("TILEPROXY_HOT_TILES"), std::string::npos) << *err;
    }
  }
  unsetenv(tileproxy::hot::kHotTilesEnv);
}

TEST(HotTilesSetting, HeldFilesComeOutOfWhatConnectionsMayUse) {
  struct Case {
    uint64_t files, descriptors, held, setting, ceiling;
  } cases[] = {
      {20000, 20000, 5000, 0, 14936},      // held within a quarter; connections keep the rest but 64
      {100, 20000, 100, 0, 15000},         // few held: the usual three quarters
      {0, 1024, 0, 0, 768},                // off: as without the table
      {1000, 1024, 256, 0, 704},
      {5000, 20000, 5000, 20000, 14936},  // a setting above what is left is cut to it
  };
  for (const Case& c : cases) {
    uint64_t held = tileproxy::hot::HotBudget(c.files, c.descriptors);
    EXPECT_EQ(held, c.held) << c.files << " / " << c.descriptors;
    EXPECT_EQ(tileproxy::http::ConnectionCeiling(c.setting, c.descriptors, held), c.ceiling)
        << c.files << " / " << c.descriptors;
  }
}

}  // namespace
