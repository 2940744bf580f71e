// The texts a run prints around its progress display: the tile counts of the
// plan before it starts, and the summary per zoom level and per status after.
#pragma once
#include <string>
#include <vector>

#include "seed/fetch_loop.hpp"
#include "seed/plan.hpp"
#include "seed/tally.hpp"

namespace tileproxy::seed {

// One line per zoom level ("zoom 10: 4 tiles (x 842-843, y 387-388)"), then
// "total: N tiles".
std::string PlanText(const Plan& plan);

// Tiles that did not end 200 or 404, as kept for the summary (the first few).
struct NotStored {
  std::vector<TileEnd> first;
  uint64_t count = 0;
  void Add(const TileEnd& end);
};

std::string SummaryText(const Plan& plan, const Tally& tally, const NotStored& notStored, RunEnd end,
                        double seconds);

}  // namespace tileproxy::seed
