// `prune`: removes the selected tiles whose modification time is before a
// cut-off, and the server's write temporaries older than an hour (a writer
// that crashed left them; a live write takes far less). Directories stay: a
// running server may be about to write into them. With dryRun nothing is
// removed and the counts say what would be.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "storetool/selection.hpp"
#include "storetool/stats.hpp"
#include "storetool/store_walk.hpp"

namespace tileproxy::storetool {

struct PruneResult {
  Count tiles;        // removed (or, dry, to be removed)
  Count temporaries;  // likewise
  uint64_t kept = 0;  // selected tiles young enough to stay
  std::vector<std::string> errors;  // files that could not be removed (first few)
  uint64_t errorCount = 0;
  WalkResult walk;
};

// Tiles modified before tileCutoff go; temporaries modified before tempCutoff.
PruneResult Prune(const std::string& root, const Selection& sel, time_t tileCutoff, time_t tempCutoff, bool dryRun);

}  // namespace tileproxy::storetool
