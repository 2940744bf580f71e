/*
 * Builds the texts printed before and after a run: the plan with its tiles per zoom, and the
 * summary with a table, counts by status and reasons for failures. NotStored gathers its part
 * while the run goes on, one call per tile that did not end well, and SummaryText reads it at the
 * end beside the tally. Nothing is printed here; the functions return strings for the caller to
 * write.
 */
#include "seed/report.hpp"

#include <cstdio>

#include "seed/progress.hpp"
#include "seed/store_check.hpp"
#include "text/byte_text.hpp"

namespace tileproxy::seed {
namespace {

// Bounds both the length of the summary and the memory held when a large run fails throughout.
constexpr size_t kListed = 10;

using text::ByteText;

// Right-aligns by padding on the left: "404" in a width of 9 gets 6 spaces. Text as wide as the
// column or wider still gets one space, so neighbours never run together, though that row then
// shifts. The comparison also keeps the unsigned subtraction from wrapping.
std::string column(const std::string& text, int width = 9) {
  return std::string(text.size() < static_cast<size_t>(width) ? width - text.size() : 1, ' ') + text;
}

std::string column(uint64_t n) { return column(std::to_string(n)); }

std::string statusText(int status) { return status == 0 ? "no answer" : std::to_string(status); }

// Why a tile did not end stored: its status, and for a 200 what was wrong with it.
std::string endText(const TileEnd& e) {
  // Any status but 200 explains itself. For a 200 the size is looked at first, so a body too short
  // to be a tile is reported by its bytes and not as missing from the store.
  if (e.status != 200) return statusText(e.status);
  if (e.bytes < kMinTileBytes) return "200, " + std::to_string(e.bytes) + (e.bytes == 1 ? " byte" : " bytes");
  return "200, not in the store";
}

// What a failing status of tileproxy's tile route says, as its standard error
// tells at length; "" for the statuses of tiles that are no failure.
std::string failureReason(int status) {
  // SummaryText leaves out the "why" line when this gives "". Status 0 does not come here: its
  // reason is libcurl's own text, kept in NotStored.
  switch (status) {
    case 200: case 404: return "";
    case 400: return "the server refused the request: an unknown source, a mirror host it has not been given, or an "
                     "upstream answer cut short";
    case 500: return "the server got no answer from the upstream (no SOCKS5 proxy, DNS, TLS, a time-out); its "
                     "standard error has an Error(...) line for each fetch";
    case 503: return "the upstream answered 503, or the server waited too long for a free upstream fetch "
                     "(TILEPROXY_UPSTREAM_MAX)";
    default: return "the upstream's own answer, passed on by the server";
  }
}

const char* endWords(RunEnd end) {
  switch (end) {
    case RunEnd::Complete: return "done in ";
    case RunEnd::Interrupted: return "interrupted after ";
    case RunEnd::Unreachable: return "stopped (the server can't be reached) after ";
    case RunEnd::NotAnswering: return "stopped (the server is not answering) after ";
    case RunEnd::SourceRefused: return "stopped (the server refuses the source) after ";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers that
  // check for it can warn when a new RunEnd is not handled.
  return "";
}

std::string tileText(const Tile& t) {
  return std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y);
}

}  // namespace

// Walks the counts and the ranges side by side without comparing zooms, so the ranges must be in
// the same ascending order, one for each level counted. A list has no ranges, and its lines show
// the counts alone.
std::string PlanText(const Plan& plan) {
  std::string out;
  auto range = plan.Ranges().begin();
  for (const auto& [z, n] : plan.CountsPerZoom()) {
    out += "zoom " + std::to_string(z) + ": " + std::to_string(n) + (n == 1 ? " tile" : " tiles");
    if (range != plan.Ranges().end()) {
      out += " (x " + std::to_string(range->minX) + "-" + std::to_string(range->maxX) + ", y " +
             std::to_string(range->minY) + "-" + std::to_string(range->maxY) + ")";
      ++range;
    }
    out += "\n";
  }
  return out + "total: " + std::to_string(plan.Total()) + (plan.Total() == 1 ? " tile\n" : " tiles\n");
}

void NotStored::Add(const TileEnd& end) {
  // Counts every tile, including those past the first ten, so the summary can tell how many it
  // leaves out. Of the errors only the first from a tile without an answer is kept.
  ++count;
  if (first.size() < kListed) first.push_back(end);
  if (end.status == 0 && firstError.empty()) firstError = end.error;
}

std::string SummaryText(const Plan& plan, const Tally& tally, const NotStored& notStored, RunEnd end,
                        double seconds, bool storeChecked, const std::optional<RefreshSummary>& refresh) {
  const uint64_t done = tally.total.Done();
  // True also for a run that was interrupted; it adds the "left" column.
  const bool unfinished = done < plan.Total();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  char took[32];
  std::snprintf(took, sizeof took, "%.1fs", seconds);
  // Columns that only matter when they count something: a 200 that left no
  // tile in the store, and the tiles a run that stopped early never asked for.
  const bool unstored = tally.total.unstored > 0;
  std::string out = endWords(end);
  // Tenths of a second matter only in short runs: 12.34 gives "12.3s", while 185 gives "3m05s".
  out += (seconds < 60 ? std::string(took) : DurationText(seconds)) + " (" + rate + " tiles/s): " +
         std::to_string(done) + " of " + std::to_string(plan.Total()) + " tiles, " + ByteText(tally.total.bytes) +
         (storeChecked ? " fetched\n" : " received\n");

  // Where the store is looked at, a 200 is a tile fetched now or one it had already.
  out += column("zoom", 6) + column("tiles") + (storeChecked ? column("fetched") + column("in store") : column("200")) +
         column("404") + column("4xx") + column("failed");
  // The two optional headings and the cells in row test the same flags in the same order; changing
  // one without the other would put numbers under the wrong heading.
  if (unstored) out += column("unstored");
  if (unfinished) out += column("left");
  out += "\n";
  auto row = [&](const std::string& label, uint64_t planned, const Counts& c) {
    std::string line = column(label, 6) + column(planned) +
                       (storeChecked ? column(c.stored) + column(c.already) : column(c.stored + c.already)) +
                       column(c.empty) + column(c.refused) + column(c.failed);
    if (unstored) line += column(c.unstored);
    // Unsigned, so it relies on a zoom level never having more tiles done than planned.
    if (unfinished) line += column(planned - c.Done());
    out += line + "\n";
  };
  // Stands in for a level the run never reached: its counts are all 0, so the whole plan for that
  // level shows up under "left".
  static const Counts none;
  for (const auto& [z, planned] : plan.CountsPerZoom()) {
    auto it = tally.perZoom.find(z);
    row(std::to_string(z), planned, it == tally.perZoom.end() ? none : it->second);
  }
  row("total", plan.Total(), tally.total);

  out += "by status:";
  // A space before the first entry and a comma before each later one; it is reset for the list of
  // tiles below.
  const char* sep = " ";
  for (const auto& [status, n] : tally.perStatus) {
    out += sep + statusText(status) + ": " + std::to_string(n);
    sep = ", ";
  }
  if (tally.perStatus.empty()) out += " none";
  out += "\nretries: " + std::to_string(tally.retries) + "\n";
  if (refresh) {
    out += "refreshed: " + std::to_string(refresh->refreshed) + " of " + std::to_string(refresh->stale) +
           (refresh->stale == 1 ? " tile" : " tiles") + " older than " + refresh->age;
    if (refresh->kept > 0) out += "; " + std::to_string(refresh->kept) + " kept as they were";
    out += "\n";
  }

  // The hint to run again needs at least one tile that failed in some other way than being
  // unstored, since asking again is no cure for a server that does not keep its tiles.
  if (notStored.count > 0) {
    out += "not stored:";
    sep = " ";
    for (const TileEnd& e : notStored.first) {
      out += sep + tileText(e.tile) + " (" + endText(e) + ")";
      sep = ", ";
    }
    // With 37 such tiles, 10 are named and the line ends "and 27 more".
    if (notStored.count > notStored.first.size())
      out += " and " + std::to_string(notStored.count - notStored.first.size()) + " more";
    out += "\n";
    // Asking again can't help while the server refuses the source itself.
    if (end != RunEnd::SourceRefused && notStored.count > tally.total.unstored)
      out += "(the same command again asks for these; stored tiles come back from the store)\n";
    if (tally.total.unstored > 0)
      out += "(a 200 whose tile is not in the store: the server did not keep it; see its standard error)\n";
    // Goes through every status seen, not just those of the tiles listed above, so a reason is
    // given even when its tiles fell past the first ten.
    for (const auto& [status, n] : tally.perStatus) {
      std::string why = status == 0 ? notStored.firstError : failureReason(status);
      if (!why.empty()) out += "why " + statusText(status) + ": " + why + "\n";
    }
  }
  return out;
}

}  // namespace tileproxy::seed
