// What a run would add to the store, told by -dry-run before anything is
// asked for: the plan's tiles the store lacks, times the mean size of the
// source's stored tiles (or a typical tile size when none is stored).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "seed/plan.hpp"
#include "seed/store_view.hpp"

namespace tileproxy::seed {

// A raster tile of a street map runs from a few KiB (sea, fields) to 50 KiB
// (a dense city); this is a middle value for a store with nothing to measure.
constexpr uint64_t kTypicalTileBytes = 20 * 1024;
// Lookups beyond these would make a dry run slow on a huge plan or store.
constexpr uint64_t kMaxProbes = 1000000;
constexpr uint64_t kMeasuredTiles = 10000;

struct Estimate {
  uint64_t probed = 0;   // plan tiles looked up in the store
  uint64_t missing = 0;  // ... of those not there; the rest of the plan counts as missing too
  uint64_t stale = 0;    // ... of those there but older than the refresh age
  StoreView::Sample sample;
};

Estimate EstimateRun(const Plan& plan, const StoreView& store, std::optional<StaleAge> refresh);

// "estimate: ..." lines; refreshAge is the -refresh text, "" without one.
std::string EstimateText(const Estimate& e, const Plan& plan, const StoreView& store, const std::string& refreshAge);

}  // namespace tileproxy::seed
