// The texts a run prints around its progress display: the tile counts of the
// plan before it starts, and the summary per zoom level and per status after.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "seed/fetch_loop.hpp"
#include "seed/plan.hpp"
#include "seed/tally.hpp"

namespace tileproxy::seed {

// One line per zoom level ("zoom 10: 4 tiles (x 842-843, y 387-388)"), then
// "total: N tiles".
std::string PlanText(const Plan& plan);

// Tiles that did not end stored or 404, as kept for the summary (the first
// few), and libcurl's account of the first that got no answer.
struct NotStored {
  std::vector<TileEnd> first;
  uint64_t count = 0;
  std::string firstError;
  void Add(const TileEnd& end);
};

// A refresh run's own count, apart from the table: stale tiles (older than
// age, as given) asked for, those replaced, and those kept as they were.
struct RefreshSummary {
  std::string age;
  uint64_t stale = 0, refreshed = 0, kept = 0;
};

// storeChecked: tiles fetched now are counted apart from those already stored.
// A run with failures ends with what each failing status means, as far as the
// seeder can tell from outside the server.
std::string SummaryText(const Plan& plan, const Tally& tally, const NotStored& notStored, RunEnd end,
                        double seconds, bool storeChecked,
                        const std::optional<RefreshSummary>& refresh = std::nullopt);

}  // namespace tileproxy::seed
