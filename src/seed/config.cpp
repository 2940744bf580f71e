/*
 * Turns the seeder's arguments into a checked Config, or into a help or error result that carries
 * the usage listing. Options are first registered with the flag set, which fills plain pointers
 * and value objects; the duration and store options also remember the text typed and whether one
 * was given. Only after parsing are the rules across options applied, in order, and the first
 * broken one ends the work with its message. Nothing here contacts the server or opens the store.
 */
#include "seed/config.hpp"

#include <cmath>
#include <curl/curl.h>
#include <memory>

#include "flags/flag_set.hpp"
#include "flags/parse_float.hpp"
#include "flags/quote.hpp"
#include "text/duration.hpp"

namespace tileproxy::seed {
namespace {

std::string invalid(const std::string& value, const std::string& flag, const std::string& why) {
  return "invalid value " + flags::Quote(value) + " for flag -" + flag + ": " + why;
}

// For a value the parser read but that lies outside what the seeder takes.
std::string outOfRange(const std::string& flag, const std::string& value, const std::string& allowed) {
  return "flag -" + flag + ": " + value + " is out of range: " + allowed;
}

// An http or https URL with a host and no query: the server's address, perhaps
// with a path prefix (behind a front proxy). Returns the error, or "".
std::string checkServer(const std::string& url) {
  const std::string want = "want a URL such as " + std::string(kDefaultServer);
  // With flags 0 libcurl doesn't guess a missing scheme, so a bare host and port is refused, as is
  // an http URL without a host. The handle is freed on each way out.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return want;
  // nullopt means the part is absent or can't be read. The text is copied so that libcurl's own
  // allocation can be freed at once.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string s(text);
    curl_free(text);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return want;
  // Tile requests append /wmts/KEY?x=... to the server's text, so a query or fragment here would
  // swallow the path.
  if (part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT)) return "no query or fragment: " + want;
  return "";
}

// A duration option: what it read, and the text as given.
struct DurationOpt final : flags::Value {
  // The default goes through the same parser, but Given stays false, which tells it from the same
  // text typed by the user. The empty default of -refresh is judged by Given, and its Parsed is
  // then not looked at.
  explicit DurationOpt(std::string def) : Text(std::move(def)) {
    Parsed = text::ParseDuration(Text).value;
  }
  std::chrono::nanoseconds Parsed{0};
  std::string Text;
  bool Given = false;
  std::string String() const override { return Text; }
  std::optional<std::string> Set(std::string_view t) override {
    text::DurationResult r = text::ParseDuration(t);
    if (!r.error.empty()) return r.error;
    Parsed = r.value;
    Text = std::string(t);
    Given = true;
    return std::nullopt;
  }
  std::string ZeroString() const override { return ""; }
};

// The store's directory, and whether the command line named it.
struct StoreOpt final : flags::Value {
  std::string Text = kDefaultStore;
  // Tells -store ./tiles from leaving the option out, which Text alone can't. An empty text is a
  // valid choice too.
  bool Given = false;
  std::string String() const override { return Text; }
  std::optional<std::string> Set(std::string_view t) override {
    Text = std::string(t);
    Given = true;
    return std::nullopt;
  }
  std::string ZeroString() const override { return ""; }
};

constexpr const char* kBefore =
    "  %s -source KEY -bbox MINLON,MINLAT,MAXLON,MAXLAT -zoom N|A-B [options]\n"
    "  %s -source KEY -tiles FILE [options]\n"
    "\n"
    "Fills the store of a running tileproxy ahead of time: asks it for every tile\n"
    "of a region (Web Mercator XYZ tiles, row 0 at the top) or of a list, as a map\n"
    "client would. Tiles already stored come back from the store, so a second run\n"
    "is cheap. Mind the upstream's usage policy: OpenStreetMap's public tile\n"
    "servers forbid bulk downloading.\n"
    "\n"
    "Options:\n";

constexpr const char* kAfter =
    "\n"
    "Counts: 200 stored (fetched now, or already in the store); 404 no tile there\n"
    "(or one too small to keep); 4xx refused by the upstream or the server; failed\n"
    "5xx or no answer, after every retry; unstored answered 200, yet the tile is\n"
    "not in the store (or the body was too short to be a tile).\n"
    "Exit status: 0 when every tile ended 200 and stored, or 404, and every stale\n"
    "tile was refreshed; 1 otherwise (4xx, failed, unstored, kept, interrupted,\n"
    "server unreachable or not answering); 2 for a bad command line, a bad tile\n"
    "list or a refusal above the tile limit.\n";

}  // namespace

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  flags::FlagSet set(program);
  std::string* server = set.String("server", kDefaultServer, "the running tileproxy to ask, as a `URL`");
  std::string* source = set.String(
      "source", "",
      "the tile source `KEY`, as in /wmts/KEY: osm, google, google_en, google_nos,\n"
      "tianditu, tianditu_c, tianditu_v or ostrel (required)");
  BBoxOpt box;
  set.Var(box, "bbox",
          "the region as `MINLON,MINLAT,MAXLON,MAXLAT`: its west, south, east and north\n"
          "edges in WGS84 degrees, latitudes within ±85.0511");
  ZoomOpt zoom;
  set.Var(zoom, "zoom",
          "the zoom `LEVELS` of -bbox: one level N, or a range A-B (0 to " + std::to_string(kMaxZoom) + ")");
  std::string* tiles = set.String(
      "tiles", "", "ask for the tiles listed in `FILE` (\"-\": standard input), one \"z x y\" a line,\n"
                   "instead of -bbox and -zoom");
  uint64_t* concurrency = set.Uint64(
      "concurrency", 4, "at most `N` requests at a time (1 to " + std::to_string(kMaxConcurrency) + ")");
  double* rate = set.Float64("rate", 0, "at most `TILES` requests a second, retries included (0: no limit)");
  uint64_t* retries = set.Uint64(
      "retries", 3, "ask again up to `N` times for a tile that failed (5xx or no answer), waiting\n"
                    "0.5 s, then 1 s, 2 s, ... between tries (0 to " + std::to_string(kMaxRetries) + ")");
  bool* yes = set.Bool("yes", false, "go ahead with more than " + std::to_string(kTileLimit) + " tiles");
  bool* dryRun = set.Bool("dry-run", false,
                          "print the tile counts and an estimate of the bytes the run adds, and stop");
  StoreOpt store;
  set.Var(store, "store",
          "the server's tile store `DIR` as seen from here, where each tile answered 200\n"
          "must be found (\"\": don't look, for a server on another machine)");
  DurationOpt timeout("90s");
  set.Var(timeout, "timeout",
          "give up on one request after `DURATION` (such as 90s or 2m); ten requests in a\n"
          "row without an answer stop the run");
  DurationOpt refresh("");
  set.Var(refresh, "refresh",
          "fetch again the stored tiles older than `DURATION` (such as 720h or 30d) and\n"
          "replace them; needs the store (-store). A tile's age is reckoned as the\n"
          "server's TILEPROXY_TILE_TTL reckons it: from when it was stored or its source\n"
          "last confirmed it (its file's modification time)");
  set.SetUsageFrame(flags::WithProgram(kBefore, program), flags::WithProgram(kAfter, program));

  CommandLine cl;
  // Taken before parsing, so help and every error carry the listing.
  cl.usage = set.Usage();
  flags::FlagSet::Outcome out = set.ParseArgs(args);
  if (out.kind == flags::FlagSet::Outcome::Help) {
    cl.kind = CommandLine::Help;
    return cl;
  }
  // Returns a copy of cl with the usage kept. The config may be filled in part by then, so a
  // caller must check kind before using it.
  auto fail = [&](std::string message) {
    cl.kind = CommandLine::Error;
    cl.message = std::move(message);
    return cl;
  };
  if (out.kind == flags::FlagSet::Outcome::Error) return fail(out.message);
  if (!set.Args().empty()) return fail("unexpected argument " + flags::Quote(set.Args().front()));

  Config& c = cl.config;
  // Tile paths begin with a slash, so final ones are dropped: a prefix typed as /maps// ends as
  // /maps. The check below reads the text as typed, so that its message quotes what the user
  // wrote.
  c.server = *server;
  while (c.server.size() > 1 && c.server.back() == '/') c.server.pop_back();
  if (std::string why = checkServer(*server); !why.empty()) return fail(invalid(*server, "server", why));
  if (source->empty()) return fail("-source is required: the tile source key, e.g. -source osm");
  c.source = *source;

  // An empty -tiles counts as not given. Past these checks the Config holds either a list path or
  // both a box and a zoom, never a mixture or just one of the two.
  if (!tiles->empty() && (box.Parsed || zoom.Parsed)) return fail("-tiles replaces -bbox and -zoom: give one or the other");
  if (tiles->empty()) {
    if (!box.Parsed && !zoom.Parsed) return fail("nothing to seed: give -bbox and -zoom, or -tiles");
    if (!box.Parsed) return fail("-zoom needs -bbox: the region to seed");
    if (!zoom.Parsed) return fail("-bbox needs -zoom: the zoom level or levels to seed");
  }
  c.box = box.Parsed;
  c.zoom = zoom.Parsed;
  c.tilesPath = *tiles;

  if (*concurrency < 1 || *concurrency > kMaxConcurrency)
    return fail(outOfRange("concurrency", std::to_string(*concurrency), "choose 1 to " + std::to_string(kMaxConcurrency)));
  // Negated because every comparison with NaN is false: a plain rate < 0 would let NaN through.
  // Infinity passes the first test and needs its own.
  if (!(*rate >= 0) || std::isinf(*rate))
    return fail(outOfRange("rate", flags::FormatFloat(*rate), "tiles a second above 0, or 0 for no limit"));
  if (*retries > kMaxRetries)
    return fail(outOfRange("retries", std::to_string(*retries), "choose 0 to " + std::to_string(kMaxRetries)));
  // The casts lose nothing: the checks above hold concurrency to 1 to 64 and retries to 0 to 10.
  c.concurrency = static_cast<unsigned>(*concurrency);
  c.rate = *rate;
  c.retries = static_cast<unsigned>(*retries);
  c.yes = *yes;
  c.dryRun = *dryRun;
  c.store = store.Text;
  c.storeGiven = store.Given;

  using std::chrono::milliseconds;
  // libcurl reads a timeout of 0 as no limit, so the least value taken is 1ms, and a fraction
  // rounds up: 1.5 ms becomes 2 ms.
  if (timeout.Parsed < milliseconds(1))
    return fail(outOfRange("timeout", timeout.Text, "a duration of 1ms or more, such as 90s"));
  c.timeout = std::chrono::ceil<milliseconds>(timeout.Parsed);
  // Judged by Given, so without -refresh the optional stays empty and no age is checked.
  if (refresh.Given) {
    if (refresh.Parsed < std::chrono::seconds(1))
      return fail(outOfRange("refresh", refresh.Text, "an age of 1s or more, such as 720h or 30d"));
    if (c.store.empty()) return fail("-refresh needs the store: give -store DIR");
    // The cast drops fractions, 1500ms becoming 1s; the floor of 1s checked above keeps the age
    // from ending as 0.
    c.refresh = std::chrono::duration_cast<std::chrono::seconds>(refresh.Parsed);
    c.refreshText = refresh.Text;
  }
  return cl;
}

}  // namespace tileproxy::seed
