/*
 * Deletes old tiles and temporaries during the store walk itself, with no list built first. The
 * visitor's Want methods let the walk pass over unselected directories, and Tile and Temporary
 * then decide by age and count the result. Counts and errors go straight into the PruneResult that
 * Prune returns.
 */
#include "storetool/prune.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tileproxy::storetool {
namespace {

constexpr size_t kMaxKeptErrors = 5;

class PruneVisitor final : public Visitor {
 public:
  PruneVisitor(const Selection& sel, time_t tileCutoff, time_t tempCutoff, bool dryRun, PruneResult& r)
      : sel_(sel), tileCutoff_(tileCutoff), tempCutoff_(tempCutoff), dryRun_(dryRun), r_(r) {}

  bool WantSource(std::string_view s) override { return sel_.Source(s); }
  bool WantZoom(std::string_view, int z) override { return sel_.Zoom(z); }
  bool WantColumn(std::string_view, int z, int64_t x) override { return sel_.Column(z, x); }

  void Tile(const Entry& e) override {
    if (!sel_.Tile(e.z, e.x, e.y)) return;
    // Ages are compared in whole seconds, and a tile modified exactly at the cut-off stays.
    if (e.mtime.tv_sec >= tileCutoff_) {
      ++r_.kept;
      return;
    }
    if (remove(e)) r_.tiles.Add(e.size);
  }

  void Temporary(const Entry& e) override {
    if (!sel_.Tile(e.z, e.x, e.y) || e.mtime.tv_sec >= tempCutoff_) return;
    if (remove(e)) r_.temporaries.Add(e.size);
  }

 private:
  // True when the file is gone now because of us (or would be, dry).
  bool remove(const Entry& e) {
    // A dry run parts from a real one only here, so both select the same files.
    if (dryRun_) return true;
    // The name is resolved in the directory the walk holds open, so a path renamed meanwhile can't
    // lead the removal elsewhere.
    if (::unlinkat(e.dirfd, e.name, 0) == 0) return true;
    // Someone else removed it first: not ours to count, and no failure.
    if (errno == ENOENT) return false;
    ++r_.errorCount;
    if (r_.errors.size() < kMaxKeptErrors)
      r_.errors.push_back(std::string(e.source) + "/" + std::string(kVersionDir) + "/" + std::to_string(e.z) + "/" +
                          std::to_string(e.x) + "/" + e.name + ": " + std::strerror(errno));
    return false;
  }

  const Selection& sel_;
  time_t tileCutoff_, tempCutoff_;
  bool dryRun_;
  PruneResult& r_;
};

}  // namespace

PruneResult Prune(const std::string& root, const Selection& sel, time_t tileCutoff, time_t tempCutoff, bool dryRun) {
  PruneResult r;
  PruneVisitor v(sel, tileCutoff, tempCutoff, dryRun, r);
  r.walk = Walk(root, v);
  return r;
}

}  // namespace tileproxy::storetool
