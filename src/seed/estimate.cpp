/*
 * Predicts what a run would add: it walks a cursor of its own over the plan, looks each tile up in
 * the store up to a fixed number of probes, and multiplies the missing count by a mean tile size.
 * EstimateRun gathers the counts and EstimateText words them; both need the same plan and store,
 * since the text subtracts the probes from the plan's total.
 */
#include "seed/estimate.hpp"

#include <cstdint>

#include "text/byte_text.hpp"

namespace tileproxy::seed {
namespace {

using text::ByteText;

std::string tiles(uint64_t n) { return std::to_string(n) + (n == 1 ? " tile" : " tiles"); }

// A whole world at deep zooms times a tile's size passes 2^64.
uint64_t times(uint64_t n, uint64_t size) { return size != 0 && n > UINT64_MAX / size ? UINT64_MAX : n * size; }

}  // namespace

Estimate EstimateRun(const Plan& plan, const StoreView& store, std::optional<StaleAge> refresh) {
  Estimate e;
  if (!store.Visible()) return e;  // nothing stored yet, or nothing to look at
  Plan::Cursor cursor(plan);
  while (e.probed < kMaxProbes) {
    std::optional<Tile> t = cursor.Next();
    if (!t) break;
    ++e.probed;
    StoreView::Entry entry = store.Probe(*t);
    // Staleness is asked only of tiles found, so no tile counts as both missing and stale.
    if (!entry.tile) ++e.missing;
    else if (refresh && refresh->Of(entry)) ++e.stale;
  }
  e.sample = store.Measure(kMeasuredTiles);
  return e;
}

std::string EstimateText(const Estimate& e, const Plan& plan, const StoreView& store, const std::string& refreshAge) {
  // Tiles past the probe limit count as missing: 400,000 missing of 1,000,000 probed in a plan of
  // 3,000,000 gives 2,400,000.
  const uint64_t missing = e.missing + (plan.Total() - e.probed);
  uint64_t perTile = kTypicalTileBytes;
  std::string basis = "a typical " + ByteText(kTypicalTileBytes) + " a tile";
  if (e.sample.tiles > 0) {
    perTile = e.sample.bytes / e.sample.tiles;
    basis = ByteText(perTile) + " a tile, the mean of " + std::to_string(e.sample.tiles) + " stored " + store.Source() +
            (e.sample.tiles == 1 ? " tile" : " tiles");
  } else if (store.Visible()) {
    basis += " (no " + store.Source() + " tiles stored to measure)";
  }

  std::string out = "estimate: ";
  // Without a store nothing was probed, so the whole plan is priced and no stale count is given.
  if (!store.Visible()) {
    out += "no store to look at (" + (store.Root().empty() ? std::string("-store \"\"") : store.Root() + " is not a directory here") +
           "); at " + basis + ", " + tiles(plan.Total()) + " add about " + ByteText(times(plan.Total(), perTile)) + "\n";
    return out;
  }
  out += std::to_string(missing) + " of " + tiles(plan.Total()) + " not in the store at " + store.Root();
  if (e.probed < plan.Total()) out += " (of the first " + std::to_string(e.probed) + " looked up, the rest counted as missing)";
  // Stale tiles are replaced, not added, so their bytes stay out of this figure.
  out += "; at " + basis + ", the run adds about " + ByteText(times(missing, perTile)) + "\n";
  if (!refreshAge.empty())
    out += "estimate: " + tiles(e.stale) + " stored older than " + refreshAge + ", to be fetched again and replaced\n";
  return out;
}

}  // namespace tileproxy::seed
