// tileproxy-store: looks after a tileproxy tile store: stats, prune, export to
// and import from MBTiles. Takes no lock; safe beside a running server. Exit
// status 0 when done, 1 on a failure, 2 for a bad command line.
#include <ctime>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "storetool/cli.hpp"
#include "storetool/export.hpp"
#include "storetool/import.hpp"
#include "storetool/prune.hpp"
#include "storetool/selection.hpp"
#include "storetool/stats.hpp"
#include "storetool/store_walk.hpp"

namespace {

using namespace tileproxy;
using namespace tileproxy::storetool;

// runPrune's report spells this age out as "1h", so the two have to change together.
constexpr time_t kTemporaryAge = 3600;  // a live write takes far less than this

void err(const std::string& line) { console::Err("tileproxy-store: " + line + "\n"); }

// Reports what the walk could not read; true when it read everything.
bool reportWalk(const Command& c, const WalkResult& w) {
  if (w.storeMissing) {
    err("no store at " + c.store + " (give the store's directory with -store)");
    return false;
  }
  for (const std::string& e : w.errors) err("can't read " + e);
  // errors holds just the first few texts and errorCount counts all: 8 failures with 5 kept print
  // five lines and "... and 3 more".
  if (w.errorCount > w.errors.size()) err("... and " + std::to_string(w.errorCount - w.errors.size()) + " more");
  if (w.errorCount > 0) err("the counts leave out what could not be read");
  return w.errorCount == 0;
}

std::string zoomText(const Command& c) {
  if (!c.zoom) return "";
  return c.zoom->min == c.zoom->max ? std::to_string(c.zoom->min)
                                    : std::to_string(c.zoom->min) + "-" + std::to_string(c.zoom->max);
}

int runStats(const Command& c) {
  Stats s;
  s.ttl = c.ttl;
  s.now = std::time(nullptr);
  StatsVisitor v(s);
  WalkResult w = Walk(c.store, v);
  if (w.storeMissing) return reportWalk(c, w) ? 0 : 1;
  // Counts that leave something out are still printed; the reportWalk after it adds the complaints
  // and turns the status to 1.
  console::Out(c.json ? StatsJson(s) : StatsTable(s));
  return reportWalk(c, w) ? 0 : 1;
}

int runPrune(const Command& c) {
  Selection sel(c.source, c.box, c.zoom);
  time_t now = std::time(nullptr);
  // Both cut-offs hang on one reading of the clock: with now at 10000 the temporaries' cut-off is
  // 6400, and a temporary modified at 6400 or later stays.
  PruneResult r = Prune(c.store, sel, now - static_cast<time_t>(c.olderThan.count()), now - kTemporaryAge, c.dryRun);
  bool ok = reportWalk(c, r.walk);
  if (r.walk.storeMissing) return 1;
  const char* done = c.dryRun ? "to remove" : "removed";
  console::Out("tiles older than " + c.olderThanText + ": " + std::to_string(r.tiles.tiles) + " (" +
               std::to_string(r.tiles.bytes) + " bytes) " + done + ", " + std::to_string(r.kept) + " kept\n" +
               "leftover temporaries older than 1h: " + std::to_string(r.temporaries.tiles) + " (" +
               std::to_string(r.temporaries.bytes) + " bytes) " + done + "\n" +
               (c.dryRun ? "dry run: nothing was removed\n" : ""));
  for (const std::string& e : r.errors) err("can't remove " + e);
  if (r.errorCount > r.errors.size()) err("... and " + std::to_string(r.errorCount - r.errors.size()) + " more");
  return ok && r.errorCount == 0 ? 0 : 1;
}

int runExport(const Command& c) {
  Selection sel(c.source, c.box, c.zoom);
  // The command line has to have given a source by now: c.source is optional and dereferenced as
  // it is.
  ExportRequest req{c.store, *c.source, c.output, c.force};
  ExportResult r = Export(req, sel);
  // Printed ahead of the check for failure, so tiles that could not be read are named also when no
  // file was written.
  for (const std::string& e : r.readErrors) err("can't read " + e);
  if (!r.error.empty()) {
    err("export of " + *c.source + " to " + c.output + " failed: " + r.error);
    return 1;
  }
  console::Out("exported " + std::to_string(r.written) + " tiles of " + *c.source + " to " + c.output + " (format " +
               r.format + ")\n");
  if (r.lacking) {
    // 90 tiles written and 10 lacking make a region of 100. Lacking tiles are only reported: the
    // exit status below turns on read and walk errors alone.
    uint64_t want = r.written + *r.lacking;
    console::Out(*r.lacking == 0
                     ? "the region is complete: all " + std::to_string(want) + " tiles at zoom " + zoomText(c) + "\n"
                     : "the store lacks " + std::to_string(*r.lacking) + " of the region's " + std::to_string(want) +
                           " tiles at zoom " + zoomText(c) + ": the export is incomplete (seed them first)\n");
  }
  if (r.skipped > 0)
    err("left out " + std::to_string(r.skipped) + " stored tiles beyond MBTiles' zoom levels 0-30 or off the map");
  if (r.otherFormat > 0)
    err(std::to_string(r.otherFormat) + " tiles are not " + r.format + " images; the file names one format for all");
  bool complete = r.readErrorCount == 0 && r.walkErrorCount == 0;
  if (!complete) err("the file lacks the tiles that could not be read");
  return complete ? 0 : 1;
}

int runImport(const Command& c) {
  ImportResult r = Import(c.store, *c.source, c.input);
  // An error with every count at zero means the file was given up before its first row, so the
  // summary is left out. An error after some rows falls through: the summary comes first and the
  // error last, with status 1.
  if (!r.error.empty() && r.written + r.present + r.Refused() + r.failed == 0) {
    err(c.input + ": " + r.error);
    return 1;
  }
  console::Out("imported " + c.input + " as " + *c.source + ": " + std::to_string(r.written) + " written, " +
               std::to_string(r.present) + " already present, " + std::to_string(r.Refused()) + " refused\n");
  if (r.Refused() > 0) {
    std::string why;
    // The std::pair of the first entry sets the list's element type, which the bare braces after
    // it need. Counts of 2 empty and 1 unreadable give "2 empty, 1 unreadable".
    for (auto [n, reason] : {std::pair{r.empty, " empty"}, {r.notImage, " not a PNG, JPEG or WebP image"},
                             {r.outOfRange, " outside their zoom's range"}, {r.unreadable, " unreadable"}})
      if (n > 0) why += (why.empty() ? "" : ", ") + std::to_string(n) + reason;
    err("refused " + std::to_string(r.Refused()) + " tiles: " + why);
  }
  for (const std::string& f : r.failures) err("can't store " + f);
  if (r.failed > 0) err(std::to_string(r.failed) + " tiles could not be stored");
  for (const std::string& f : r.ownerFailures) err(f);
  if (r.unowned > 0)
    err(std::to_string(r.unowned) + " tiles (or their directories) still belong to root: the server may not store beside them");
  if (!r.error.empty()) err(c.input + ": " + r.error);
  // Tiles already present don't count against the import, so repeating one that went through gives
  // 0 again.
  return r.error.empty() && r.Refused() == 0 && r.failed == 0 && r.unowned == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "tileproxy-store";
  // With argc 0 the min keeps the start at argv, so the range is empty and does not begin past its
  // end.
  Command c = ParseCommandLine(program, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  // Every kind but Ok ends with the usage and status 2; the message goes in front for Error alone.
  if (c.kind != Command::Ok) {
    console::Err((c.kind == Command::Error ? c.message + "\n" : "") + c.usage);
    return 2;
  }
  switch (c.sub) {
    case Sub::Stats: return runStats(c);
    case Sub::Prune: return runPrune(c);
    case Sub::Export: return runExport(c);
    case Sub::Import: return runImport(c);
  }
  return 2;
}
