/*
 * Maps tiles to file paths under the store and reads their state from the file system. The
 * constructor settles usable_ once, and Probe, Visible and Measure touch no file when it is false.
 * Probe looks at one tile by its path, while Measure walks the tree to sample sizes; StaleAge
 * judges what Probe returned.
 */
#include "seed/store_view.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/tile_age.hpp"

namespace tileproxy::seed {
namespace {

// A key the server could take as one directory name; anything else (a slash,
// "." or "..") is not one of its sources and must not lead the seeder's file
// operations elsewhere.
bool plainName(const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name of decimal digits (a leading minus allowed) followed by suffix.
bool numbered(const char* name, const char* suffix) {
  // Digits are taken first and the whole rest must equal suffix, so "387.png" passes for ".png"
  // but "387.png.tmp" fails, and "." and ".." fail for want of a digit.
  const char* p = name;
  if (*p == '-') ++p;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits) return false;
  return std::string_view(p) == suffix;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

Dir openDir(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  // fdopendir owns the descriptor only when it succeeds; after a failure it has to be closed here
  // or it leaks.
  if (!d) ::close(fd);
  return Dir(d);
}

}  // namespace

StoreView::StoreView(std::string root, std::string source) : root_(std::move(root)), source_(std::move(source)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  usable_ = !root_.empty() && plainName(source_);
  base_ = root_ + "/" + source_ + "/tiles_v1/";
}

bool StoreView::Visible() const { return usable_ && isDirectory(root_); }

// Builds the path without looking at usable_, so callers ask Usable() first or, as Probe does,
// check the flag themselves.
std::string StoreView::TilePath(const Tile& t) const {
  return base_ + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".png";
}

StoreView::Entry StoreView::Probe(const Tile& t) const {
  Entry e;
  if (!usable_) return e;
  struct stat st {};
  if (::stat(TilePath(t).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return e;
  e.size = static_cast<uint64_t>(st.st_size);
  e.tile = e.size > 0;
  e.modified = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return e;
}

StoreView::Sample StoreView::Measure(uint64_t limit) const {
  Sample s;
  if (!usable_) return s;
  Dir top = openDir(AT_FDCWD, base_.c_str());
  if (!top) return s;
  // Three levels, each relative to its parent's handle: z, x, then the tiles.
  while (dirent* zd = ::readdir(top.get())) {
    if (!numbered(zd->d_name, "")) continue;
    Dir zdir = openDir(::dirfd(top.get()), zd->d_name);
    if (!zdir) continue;
    while (dirent* xd = ::readdir(zdir.get())) {
      if (!numbered(xd->d_name, "")) continue;
      Dir xdir = openDir(::dirfd(zdir.get()), xd->d_name);
      if (!xdir) continue;
      while (dirent* td = ::readdir(xdir.get())) {
        if (!numbered(td->d_name, ".png")) continue;
        struct stat st {};
        // Flag 0 follows symbolic links, as stat does in Probe, and empty files are no tiles there
        // or here.
        if (::fstatat(::dirfd(xdir.get()), td->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
          continue;
        ++s.tiles;
        s.bytes += static_cast<uint64_t>(st.st_size);
        // Tiles come in readdir's order, so the sample is whichever ones the directories list
        // first.
        if (s.tiles >= limit) return s;
      }
    }
  }
  return s;
}

bool StaleAge::Of(const StoreView::Entry& e) const {
  auto seconds = [](WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // Both times are cut to whole seconds before they are compared, and an entry without a tile is
  // never stale.
  return e.tile && storage::IsStale(seconds(e.modified), seconds(now), age.count());
}

}  // namespace tileproxy::seed
