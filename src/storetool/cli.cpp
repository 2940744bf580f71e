/*
 * Turns the arguments after the program name into one Command and reports problems in it instead
 * of printing or exiting. The first argument picks a row of the subcommand table; a first switch
 * then registers that subcommand's options, the flag set parses the rest, and a second switch
 * checks what is required and copies the values over. The option types here keep both the parsed
 * time and the text it came from. Both switches must agree on which options a subcommand has.
 */
#include "storetool/cli.hpp"

#include "flags/flag_set.hpp"
#include "flags/quote.hpp"
#include "storetool/sources.hpp"
#include "text/duration.hpp"

namespace tileproxy::storetool {
namespace {

// Parsed stays empty until a text is accepted, which is how the parser tells a missing option from
// one given as zero.
struct DurationOpt final : flags::Value {
  std::optional<std::chrono::seconds> Parsed;
  std::string Text;
  std::string String() const override { return Text; }
  std::optional<std::string> Set(std::string_view text) override {
    // An age: never negative.
    auto d = text::ParseDurationSeconds(text);
    // Parsed and Text change only past this check, so a refused text leaves the earlier value in
    // place.
    if (!d || d->count() < 0) return "want a duration such as 720h, 30d or 1h30m";
    Parsed = d;
    Text = std::string(text);
    return std::nullopt;
  }
  std::string ZeroString() const override { return ""; }
};

// A tile's time to live: a duration as above, or a whole number of seconds as
// TILEPROXY_TILE_TTL is written, so the server's value can be given as it is.
struct TTLOpt final : flags::Value {
  std::optional<std::chrono::seconds> Parsed;
  std::string Text;
  std::string String() const override { return Text; }
  std::optional<std::string> Set(std::string_view text) override {
    std::optional<std::chrono::seconds> d;
    // Digits alone are taken as seconds: "604800" gives 604800 s, seven days. The limit of 12
    // digits keeps std::stoll within range, so it cannot throw; longer numbers, like an empty
    // text, go to the duration parser.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos && text.size() <= 12)
      d = std::chrono::seconds(std::stoll(std::string(text)));
    else
      d = text::ParseDurationSeconds(text);
    // Zero is refused here, unlike in DurationOpt: "0" is read as 0 seconds and fails the test for
    // at least one.
    if (!d || d->count() < 1) return "want an age of 1s or more, such as 7d, 168h or 604800 (seconds)";
    Parsed = d;
    Text = std::string(text);
    return std::nullopt;
  }
  std::string ZeroString() const override { return ""; }
};

constexpr const char* kProgramUsage =
    "Usage: %s COMMAND [options]\n"
    "\n"
    "Looks after a tileproxy tile store (the server's ./tiles); safe to run while\n"
    "a server serves from and writes to the same store.\n"
    "\n"
    "Commands:\n"
    "  stats    tiles and bytes per source and zoom level\n"
    "  prune    remove tiles older than an age\n"
    "  export   write one source's tiles to an MBTiles file\n"
    "  import   store the tiles of an MBTiles file\n"
    "\n"
    "\"%s COMMAND -h\" lists the options of a command.\n"
    "Exit status: 0 done; 1 a failure (an unreadable store or file, refused\n"
    "tiles); 2 a bad command line.\n";

// The name is what the first argument must equal; synopsis completes the usage line and about
// stands between it and the option list.
struct SubInfo {
  const char* name;
  Sub sub;
  const char* synopsis;
  const char* about;
};

// Rows are found by name, so their order does not matter to the lookup. A new subcommand also
// needs a case in both switches below, and a mention in the program usage and in the
// unknown-command message.
constexpr SubInfo kSubs[] = {
    {"stats", Sub::Stats, "[-store DIR] [-json] [-ttl AGE]",
     "Counts the tiles and their size per source key and zoom level, and the\n"
     "leftover temporaries of writes that never finished; with -ttl, also the\n"
     "tiles a server with that TILEPROXY_TILE_TTL takes for stale. -json gives\n"
     "exact byte counts.\n"},
    {"prune", Sub::Prune, "-older-than DURATION [-source KEY] [-bbox W,S,E,N] [-zoom A-B] [-dry-run]",
     "Removes the tiles last modified longer ago than DURATION, so the server\n"
     "fetches them afresh, and leftover temporaries older than an hour.\n"
     "Directories stay.\n"},
    {"export", Sub::Export, "-source KEY -o FILE.mbtiles [-bbox W,S,E,N] [-zoom A-B] [-force]",
     "Writes the stored tiles of one source to an MBTiles 1.3 file, which map\n"
     "tools open offline.\n"},
    {"import", Sub::Import, "-source KEY FILE.mbtiles",
     "Stores every tile of an MBTiles file as the server would have: a tile\n"
     "already stored is kept. Only raster tiles are taken (PNG, JPEG or WebP\n"
     "images); run as root, what it creates belongs to the store's owner.\n"},
};

}  // namespace

Command ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  Command c;
  c.usage = flags::WithProgram(kProgramUsage, program);
  // Returns a copy of c with whatever usage it holds at that moment: the program's listing for a
  // missing or unknown command, the subcommand's own once that has been set.
  auto fail = [&c](std::string message) {
    c.kind = Command::Error;
    c.message = std::move(message);
    return c;
  };
  if (args.empty()) return fail("no command given");
  // The command must come first: with "-store DIR stats" the word looked up is "-store", which is
  // refused as an unknown command.
  const std::string& name = args.front();
  if (name == "-h" || name == "-help" || name == "--help" || name == "help") {
    c.kind = Command::Help;
    return c;
  }
  const SubInfo* info = nullptr;
  for (const SubInfo& s : kSubs)
    if (name == s.name) info = &s;
  if (!info) return fail("unknown command " + flags::Quote(name) + ": choose stats, prune, export or import");
  c.sub = info->sub;

  std::string full = program + " " + info->name;
  flags::FlagSet set(full);
  std::string* store = set.String("store", kDefaultStore, "the tile store `DIR` (the server's ./tiles)");
  // These pointers stay null unless the subcommand registers the option, so later code may
  // dereference only those its own case has set.
  bool* json = nullptr;
  DurationOpt olderThan;
  TTLOpt ttl;
  std::string* source = nullptr;
  seed::BBoxOpt box;
  seed::ZoomOpt zoom;
  bool* dryRun = nullptr;
  std::string* output = nullptr;
  bool* force = nullptr;
  const std::string keys = SourceKeyList();
  const std::string region =
      "only tiles of the region `W,S,E,N`: its west, south, east and north edges\n"
      "in WGS84 degrees, latitudes within ±85.0511";
  const std::string levels = "only tiles of the zoom `LEVELS`: one level N, or a range A-B (0 to " +
                             std::to_string(seed::kMaxZoom) + ")";
  switch (c.sub) {
    case Sub::Stats:
      json = set.Bool("json", false, "print one JSON object (sizes in exact bytes) instead of the table");
      set.Var(ttl, "ttl",
              "also count the tiles stale under `AGE`: stored or last confirmed by their\n"
              "source longer ago (7d, 168h, or seconds as TILEPROXY_TILE_TTL takes them)");
      break;
    case Sub::Prune:
      set.Var(olderThan, "older-than",
              "remove tiles last modified more than `DURATION` ago: 720h, 30d, 1h30m (required)");
      source = set.String("source", "", "only tiles of the source `KEY`: " + keys);
      set.Var(box, "bbox", region);
      set.Var(zoom, "zoom", levels);
      dryRun = set.Bool("dry-run", false, "count what would go, remove nothing");
      break;
    case Sub::Export:
      source = set.String("source", "", "the source `KEY` whose tiles to write: " + keys + " (required)");
      output = set.String("o", "", "the MBTiles `FILE` to write (required)");
      set.Var(box, "bbox", region);
      set.Var(zoom, "zoom", levels);
      force = set.Bool("force", false, "replace FILE when it exists");
      break;
    case Sub::Import:
      source = set.String("source", "", "the source `KEY` to store the tiles as: " + keys + " (required)");
      break;
  }
  // The frame and listing come after the switch, when the subcommand's options are registered;
  // from here on help and errors carry this listing.
  set.SetUsageFrame(std::string("  ") + full + " " + info->synopsis + "\n\n" + info->about + "\nOptions:\n", "");
  c.usage = set.Usage();

  // Skipping the first element is sound because an empty args has already returned.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  flags::FlagSet::Outcome out = set.ParseArgs(rest);
  if (out.kind == flags::FlagSet::Outcome::Help) {
    c.kind = Command::Help;
    return c;
  }
  if (out.kind == flags::FlagSet::Outcome::Error) return fail(out.message);
  // import's file may come before options as well as after them.
  std::vector<std::string> positional;
  // Runs at most once, since it fills positional. For "import city.mbtiles -source osm" the file
  // is taken out and "-source osm" is parsed in a second pass.
  while (c.sub == Sub::Import && !set.Args().empty() && positional.empty()) {
    positional.push_back(set.Args().front());
    std::vector<std::string> more(set.Args().begin() + 1, set.Args().end());
    out = set.ParseArgs(more);
    if (out.kind == flags::FlagSet::Outcome::Help) {
      c.kind = Command::Help;
      return c;
    }
    if (out.kind == flags::FlagSet::Outcome::Error) return fail(out.message);
  }

  // For import this catches a second file, for the other subcommands any bare argument.
  if (!set.Args().empty()) return fail("unexpected argument " + flags::Quote(set.Args().front()));
  if (store->empty()) return fail("-store is empty: give the store's directory, e.g. -store ./tiles");
  c.store = *store;
  // Null for stats, which has no -source. An empty value counts as not given: c.source stays
  // unset, which export and import refuse below and prune accepts.
  if (source) {
    if (!source->empty() && !IsSourceKey(*source))
      return fail("unknown source " + flags::Quote(*source) + ": choose one of " + keys);
    if (!source->empty()) c.source = *source;
  }
  c.box = box.Parsed;
  c.zoom = zoom.Parsed;

  switch (c.sub) {
    case Sub::Stats:
      c.json = *json;
      c.ttl = ttl.Parsed;
      break;
    case Sub::Prune:
      // Without this check a forgotten age would leave c.olderThan at its initial 0 seconds.
      if (!olderThan.Parsed) return fail("-older-than is required: the age past which tiles go, e.g. -older-than 30d");
      c.olderThan = *olderThan.Parsed;
      c.olderThanText = olderThan.Text;
      c.dryRun = *dryRun;
      break;
    case Sub::Export:
      if (!c.source) return fail("-source is required: the source whose tiles to export, e.g. -source osm");
      if (output->empty()) return fail("-o is required: the MBTiles file to write, e.g. -o city.mbtiles");
      c.output = *output;
      c.force = *force;
      break;
    case Sub::Import:
      if (!c.source) return fail("-source is required: the source to store the tiles as, e.g. -source osm");
      if (positional.empty()) return fail("no file given: the MBTiles file to import");
      c.input = positional.front();
      break;
  }
  return c;
}

}  // namespace tileproxy::storetool
