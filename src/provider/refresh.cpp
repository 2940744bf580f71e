#include "provider/refresh.hpp"

#include <chrono>
#include <ctime>
#include <string>

#include "ceiling/ceiling.hpp"
#include "console/console.hpp"
#include "static/http_date.hpp"
#include "health/line_limit.hpp"
#include "metrics/counters.hpp"
#include "provider/fetch.hpp"
#include "provider/refresh_registry.hpp"
#include "provider/server_index.hpp"
#include "provider/sources.hpp"
#include "provider/store_report.hpp"
#include "provider/tile_ttl.hpp"
#include "provider/upstream_gate.hpp"
#include "storage/tile_age.hpp"
#include "upstream/client.hpp"
#include "upstream/url.hpp"

namespace tileproxy::provider {

namespace detail {
bool noting = false;
}  // namespace detail

namespace {

using namespace std::chrono_literals;
using metrics::RefreshOutcome;

// After a refresh that worked, the tile rests this long: longer than a held
// file is trusted (hot files), so a request that still meets the old file's
// time starts no second refresh.
constexpr auto kRestAfterRefresh = 2s;

// Why a refresh left the tile as it was; one console line a minute per reason.
enum class Why : size_t { QueueTimeout, URL, NoAnswer, Status, BodyFailed, ShortBody, StoreFailed, ConfirmFailed };

health::LineLimit& lines() {
  static auto* limit = new health::LineLimit(std::chrono::minutes(1));  // lives through exit
  return *limit;
}

struct Ended {
  RefreshOutcome outcome = RefreshOutcome::Failed;
  std::string url;  // as shown: the token masked
  Why why = Why::NoAnswer;
  std::string reason;
};

Ended failure(Ended e, Why why, std::string reason) {
  e.why = why;
  e.reason = std::move(reason);
  return e;
}

// The conditional fetch, and what its answer does to the stored tile.
awaitable<Ended> refetch(const std::string& provider, int64_t x, int64_t y, int64_t z, int64_t modified) {
  Ended e;
  UpstreamGate::Pass pass;
  if (UpstreamGate* gate = Gate()) {
    pass = co_await gate->Enter(provider, true);
    if (!pass.Held()) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(gate->QueueTimeout()).count();
      e.url = MaskToken(BuildURL(provider, x, y, z, serverIndex.load(std::memory_order_relaxed)));
      co_return failure(std::move(e), Why::QueueTimeout,
                        "no free upstream fetch within " + std::to_string(seconds) + " s");
    }
  }
  // The counter is read for the URL as for a miss, and not advanced: a
  // refresh is no client's fetch.
  std::string url = BuildURL(provider, x, y, z, serverIndex.load(std::memory_order_relaxed));
  e.url = MaskToken(url);
  upstream::URL parsed;
  upstream::Request req;
  if (auto err = UpstreamRequest(provider, url, parsed, req))
    co_return failure(std::move(e), Why::URL, "the URL does not parse: " + *err);
  e.url = MaskToken(parsed.text);

  if (char date[http::kHTTPDateLength]; http::FormatHTTPDate(modified, date)) {
    // The OSM profile's names are all lower-case; the standard profile's capitalised.
    req.headers.push_back({provider == "osm" ? "if-modified-since" : "If-Modified-Since",
                           std::string(date, sizeof date)});
  }
  upstream::Result res = co_await upstream::Fetch(std::move(req));
  pass.Release();

  if (res.TransportError()) co_return failure(std::move(e), Why::NoAnswer, "no answer: " + res.error);
  if (res.status == 304) {
    std::error_code err = storage::ConfirmMapTile(x, y, z, provider);
    // A tile removed meanwhile (by the size ceiling, by hand) is no store failure.
    if (err != std::errc::no_such_file_or_directory) ReportStoreWrite(provider, err);
    if (err) {
      co_return failure(std::move(e), Why::ConfirmFailed,
                        "answered 304, but the tile's time can't be set: " + ErrorPhrase(err));
    }
    e.outcome = RefreshOutcome::Confirmed;
    co_return e;
  }
  if (res.status != 200)
    co_return failure(std::move(e), Why::Status, "upstream answered " + std::to_string(res.status));
  if (res.BodyFailed())
    co_return failure(std::move(e), Why::BodyFailed, "the body of the 200 could not be read: " + res.error);
  if (res.body.size() < kMinTileBytes)
    co_return failure(std::move(e), Why::ShortBody,
                      "upstream answered 200 with " + std::to_string(res.body.size()) + " bytes, fewer than " +
                          std::to_string(kMinTileBytes));
  std::error_code err = storage::ReplaceMapTile(x, y, z, provider, res.body);
  ReportStoreWrite(provider, err);
  if (err) co_return failure(std::move(e), Why::StoreFailed, "the new tile could not be stored: " + ErrorPhrase(err));
  NoteStored(x, y, z, provider, res.body.size());
  e.outcome = RefreshOutcome::Refreshed;
  co_return e;
}

const char* word(RefreshOutcome outcome) {
  switch (outcome) {
    case RefreshOutcome::Refreshed: return "refreshed";
    case RefreshOutcome::Confirmed: return "confirmed";
    case RefreshOutcome::Failed: break;
  }
  return "failed";
}

// The tile counts as under way from its claim until this goes, however the
// refresh ends; failed unless told otherwise.
struct Claim {
  RefreshRegistry::Key key;
  RefreshRegistry::Clock::duration rest = RetryAfterFailure();
  ~Claim() { Refreshes().Finish(key, RefreshRegistry::Clock::now() + rest); }
};

awaitable<void> refresh(std::string provider, RefreshRegistry::Key key, int64_t modified) {
  Claim claim{key};
  Ended e = co_await refetch(provider, key.x, key.y, key.z, modified);
  if (e.outcome != RefreshOutcome::Failed) claim.rest = kRestAfterRefresh;
  metrics::RefreshEnded(provider, e.outcome);
  console::Out("REFRESH: " + std::string(word(e.outcome)) + " " + e.url + "\n");
  if (e.outcome != RefreshOutcome::Failed) co_return;
  uint64_t count = lines().Note(static_cast<size_t>(e.why), std::chrono::steady_clock::now());
  if (count == 0) co_return;
  auto rest = std::chrono::duration_cast<std::chrono::seconds>(claim.rest).count();
  console::Err(MaskToken("refresh: " + provider + " " + std::to_string(key.z) + "/" + std::to_string(key.x) + "/" +
                         std::to_string(key.y) + ": " + e.reason + "; the stored tile stays, next try in " +
                         std::to_string(rest) + " s at the earliest (" + std::to_string(count) +
                         (count == 1 ? " failure" : " failures") + " of this kind since the last such line)\n"));
}

// Kept out of the hit path's own code: only stale hits come here.
[[gnu::noinline]] void startRefresh(int64_t x, int64_t y, int64_t z, std::string_view provider, int64_t modified,
                                    http::Context& ctx) {
  metrics::StaleHit(provider);
  RefreshRegistry::Key key{SourceIndex(provider), x, y, z};
  if (!Refreshes().Claim(key, RefreshRegistry::Clock::now())) return;
  metrics::RefreshStarted(provider);
  asio::co_spawn(ctx.Executor(), refresh(std::string(provider), key, modified), asio::detached);
}

// A hit of the sample, noted for the store's ceiling.
[[gnu::noinline]] void noteUse(int64_t x, int64_t y, int64_t z, std::string_view provider, uint64_t size) {
  ceiling::Used(SourceIndex(provider), x, y, z, size);
}

}  // namespace

void EnableNotes() { detail::noting = TileTTL() > 0 || ceiling::Enabled(); }

void detail::noteServed(int64_t x, int64_t y, int64_t z, std::string_view provider, const storage::StoredFile& f,
                        http::Context& ctx) {
  if (ceiling::Sampled()) noteUse(x, y, z, provider, f.size);
  // time(2) through the vDSO: no system call, and the seconds are all a TTL needs.
  if (const int64_t ttl = TileTTL(); ttl != 0 && storage::IsStale(f.modified, ::time(nullptr), ttl))
    startRefresh(x, y, z, provider, f.modified, ctx);
}

void NoteStored(int64_t x, int64_t y, int64_t z, std::string_view provider, uint64_t size) {
  if (ceiling::Enabled()) ceiling::Stored(SourceIndex(provider), x, y, z, size);
}

}  // namespace tileproxy::provider
