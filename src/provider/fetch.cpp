#include "provider/fetch.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include "console/console.hpp"
#include "static/file_body.hpp"
#include "metrics/counters.hpp"
#include "provider/cache_control.hpp"
#include "provider/coalesce.hpp"
#include "provider/refresh.hpp"
#include "provider/server_index.hpp"
#include "provider/socks5_proxy.hpp"
#include "provider/sources.hpp"
#include "provider/store_report.hpp"
#include "provider/upstream_gate.hpp"
#include "storage/tile_store.hpp"
#include "upstream/client.hpp"
#include "upstream/reuse.hpp"
#include "upstream/url.hpp"

namespace tileproxy::provider {
namespace {

using namespace std::chrono_literals;


// A number's decimal text, held in place for a header value.
class Decimal {
 public:
  explicit Decimal(uint64_t n) : size_(static_cast<size_t>(std::to_chars(buf_, buf_ + sizeof buf_, n).ptr - buf_)) {}
  std::string_view view() const { return {buf_, size_}; }

 private:
  char buf_[20];
  size_t size_;
};

// OSM and Google are reached through the SOCKS5 proxy (unless the operator
// has none); the rest connect directly or as the proxy variables say, with
// connect and handshake limits.
void chooseClient(std::string_view key, upstream::Request& req) {
  if ((key.substr(0, 6) == "google" || key.substr(0, 3) == "osm") && !Socks5Proxy().empty()) {
    req.socks5 = Socks5Proxy();
  } else {
    req.connectLimit = 30s;
    req.tlsLimit = 10s;
  }
  req.totalLimit = 60s;
}

}  // namespace

std::optional<std::string> UpstreamRequest(std::string_view key, const std::string& url, upstream::URL& parsed,
                                           upstream::Request& req) {
  if (auto err = upstream::ParseURL(url, parsed)) return err;
  chooseClient(key, req);
  req.headers = HeaderProfile(key, parsed.host);
  req.url = parsed.text;
  // Kept connections, when the policy keeps any, carry the profile alone.
  req.closeAfterResponse = !upstream::Policy().Keeps();
  req.bodyOnlyFor200 = true;
  return std::nullopt;
}

namespace {

// Browsers may keep a tile answered with 200 as long as the operator allows.
void allowCaching(http::Context& ctx) {
  if (const std::string& value = TileCacheControl(); !value.empty()) ctx.Header("Cache-Control", value);
}

enum class Lookup : uint8_t { Served, Missing, Failed };

// A hit goes to the client straight from the file; an empty file is a miss. A
// store that can't be read now (no descriptor left, say) is no miss: the tile
// may be there, and fetching it again would turn every hit into a fetch. The
// client is asked to come back in a moment instead.
Lookup serveStored(int64_t x, int64_t y, int64_t z, std::string_view provider, http::Context& ctx) {
  storage::StoredFile stored = storage::OpenMapTile(x, y, z, provider);
  if (stored.size == 0) {
    if (!stored.ReadFailed()) return Lookup::Missing;
    ReportStoreRead(x, y, z, provider, stored.error);
    ctx.Status(503);
    ctx.Header("Retry-After", "1");
    return Lookup::Failed;
  }
  NoteServed(x, y, z, provider, stored, ctx);
  // Names written as they go out: no canonical form to work out per answer.
  ctx.ResponseHeader().SetCanonical("Content-Length", Decimal(stored.size).view());
  ctx.ResponseHeader().SetCanonical("Content-Type", "image/png");
  allowCaching(ctx);
  if (stored.lent)
    ctx.WriteStream(std::make_unique<http::FileBody>(std::move(stored.lent), 0, stored.size));
  else
    ctx.WriteStream(std::make_unique<http::FileBody>(std::move(stored.fd), 0, stored.size));
  return Lookup::Served;
}

awaitable<bool> fetchTile(int64_t x, int64_t y, int64_t z, std::string_view provider, http::Context& ctx,
                          coalesce::Lead* lead);

}  // namespace

namespace {

struct TileAsk {
  std::string_view key;
  int64_t x, y, z;
};

TileAsk readAsk(http::Context& ctx) {
  // A query that needs no decoding (nearly all) is read once, without copies.
  int64_t xyz[3];
  if (ReadPlainTileQuery(ctx.RawQuery(), xyz)) return {ctx.Param("provider"), xyz[0], xyz[1], xyz[2]};
  return {ctx.Param("provider"), strToInt(ctx.Query("x"), 0), strToInt(ctx.Query("y"), 0),
          strToInt(ctx.Query("z"), 0)};
}

bool zoomRefused(int64_t z, std::string_view provider) { return z >= 19 && provider.substr(0, 8) == "tianditu"; }

// The part of the flow for a key of the table that needs no waiting: the
// zoom limit, then the store. Set when that answered the request: true for a
// stored tile, false for a refused zoom (404) or a store that can't be read (503).
std::optional<bool> answerNow(int64_t x, int64_t y, int64_t z, std::string_view provider, http::Context& ctx) {
  if (zoomRefused(z, provider)) {
    ctx.Status(404);
    return false;
  }
  switch (serveStored(x, y, z, provider, ctx)) {
    case Lookup::Served:
      metrics::StoreHit(provider);
      return true;
    case Lookup::Failed:
      return false;
    case Lookup::Missing:
      break;
  }
  return std::nullopt;
}

// Everything of the flow that needs no waiting: true when that answered the
// request (a refused key or zoom, or a stored tile), with its status set.
bool answerWithoutFetch(const TileAsk& a, http::Context& ctx) {
  if (!IsProviderKey(a.key)) {
    ctx.Status(400);
    return true;
  }
  return answerNow(a.x, a.y, a.z, a.key, ctx).has_value();
}

awaitable<bool> afterStoreMiss(int64_t x, int64_t y, int64_t z, std::string_view provider, http::Context& ctx);

// The rest of the route after answerWithoutFetch declined: a miss.
awaitable<void> tileMiss(http::Context& ctx) {
  TileAsk a = readAsk(ctx);
  co_await afterStoreMiss(a.x, a.y, a.z, a.key, ctx);
}

}  // namespace

http::Stage TileRoute() {
  return http::Stage::PlainFirst([](http::Context& ctx) { return answerWithoutFetch(readAsk(ctx), ctx); },
                                 tileMiss);
}

awaitable<bool> GetMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider, http::Context& ctx) {
  if (!IsProviderKey(provider)) {
    ctx.Status(400);
    co_return false;
  }
  co_return co_await getMapTileInternal(x, y, z, provider, ctx);
}

awaitable<bool> getMapTileInternal(int64_t x, int64_t y, int64_t z, std::string_view provider,
                                   http::Context& ctx) {
  if (std::optional<bool> answered = answerNow(x, y, z, provider, ctx)) co_return *answered;
  co_return co_await afterStoreMiss(x, y, z, provider, ctx);
}

namespace {

awaitable<bool> afterStoreMiss(int64_t x, int64_t y, int64_t z, std::string_view provider, http::Context& ctx) {
  metrics::StoreMiss(provider);
  if (!coalesce::Enabled()) co_return co_await fetchTile(x, y, z, provider, ctx, nullptr);

  // One fetch per tile: the others asking for it meanwhile get its outcome.
  coalesce::Ticket ticket = coalesce::Join(provider, x, y, z);
  if (!ticket.Leads()) {
    metrics::Coalesced(provider);
    coalesce::Outcome outcome = co_await coalesce::Await(std::move(ticket.follow));
    if (outcome.fromStore) co_return co_await getMapTileInternal(x, y, z, provider, ctx);
    co_return coalesce::Answer(outcome, ctx);
  }
  // A flight that ended between the first look and joining stored the tile
  // before it ended: look once more rather than fetch it a second time.
  if (Lookup again = serveStored(x, y, z, provider, ctx); again != Lookup::Missing) {
    coalesce::Outcome stored;
    stored.status = 200;
    stored.fromStore = true;
    ticket.lead.Publish(std::move(stored));  // the others look for themselves
    co_return again == Lookup::Served;
  }
  bool result = co_await fetchTile(x, y, z, provider, ctx, &ticket.lead);
  ticket.lead.Publish(coalesce::OutcomeOf(ctx, nullptr));  // every outcome but a tile, which is out already
  co_return result;
}

// The fetch of a tile from upstream (the store had none). lead, when given,
// hears of a tile passed to the client at once, before the store write.
awaitable<bool> fetchTile(int64_t x, int64_t y, int64_t z, std::string_view provider, http::Context& ctx,
                          coalesce::Lead* lead) {
  // Under a ceiling the URL is built once a place is free, so it reads the
  // server counter as it is when the fetch starts.
  UpstreamGate::Pass pass;
  if (UpstreamGate* gate = Gate()) {
    pass = co_await gate->Enter(provider);
    if (!pass.Held()) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(gate->QueueTimeout()).count();
      console::Err("Error(503): " + std::string(provider) + ": waited " + std::to_string(seconds) +
                   " s for a free upstream fetch\n");
      ctx.Status(503);
      ctx.Header("Retry-After", "1");
      co_return false;
    }
  }

  std::string url = BuildURL(provider, x, y, z, serverIndex.load(std::memory_order_relaxed));
  upstream::Request req;
  upstream::URL parsed;
  if (auto err = UpstreamRequest(provider, url, parsed, req)) {
    console::Out(MaskToken("error:  " + *err + "\n"));
    ctx.Status(400);
    co_return false;
  }

  const std::string shownURL = MaskToken(parsed.text);
  console::Out("RESOURCE: {} " + shownURL + "\n");

  metrics::Fetch counted(provider);
  upstream::Result res = co_await upstream::Fetch(std::move(req));
  pass.Release();  // the upstream connection is done with: the next queued fetch may start
  counted.Arrived();
  counted.Connections(res.connectionsOpened, res.connectionsReused, res.retried);
  if (res.TransportError()) {
    console::Err(MaskToken("Error(" + res.error + ")\n: " + parsed.text + "\n"));
    ctx.Status(500);
    counted.Ended(metrics::FetchOutcome::NoAnswer);
    co_return false;
  }

  // A response has arrived: the counter advances on every way out from here.
  ServerIndexAdvance advance;
  ctx.Status(res.status);
  if (res.status != 200) {
    console::Err("Error(" + std::to_string(res.status) + "): " + shownURL + "\n");
    counted.Ended(metrics::FetchOutcome::StatusPassedOn);
    co_return false;
  }
  if (res.BodyFailed()) {
    console::Err("Error(200): " + shownURL + "\n");
    ctx.Status(400);
    counted.Ended(metrics::FetchOutcome::BodyFailed);
    co_return false;
  }
  if (res.body.size() < kMinTileBytes) {
    ctx.Status(404);
    counted.Ended(metrics::FetchOutcome::ShortBody);
    co_return false;
  }
  ctx.Header("Content-Length", Decimal(res.body.size()).view());
  ctx.Header("Content-Type", res.HeaderValue("Content-Type"));
  allowCaching(ctx);
  auto body = std::make_shared<const std::string>(std::move(res.body));
  std::error_code why;
  storage::Debris debris = storage::Debris::None;
  bool stored = storage::SaveMapTileWithReader(
      x, y, z, provider, *body,
      [&](std::string_view bytes) {
        ctx.Write(bytes);
        // The waiting requests are answered now; the store write is this request's own.
        if (lead) lead->Publish(coalesce::OutcomeOf(ctx, body));
      },
      &why, &debris);
  counted.Ended(stored ? metrics::FetchOutcome::Stored : metrics::FetchOutcome::StoreFailed);
  if (stored) NoteStored(x, y, z, provider, body->size());
  ReportStore(x, y, z, provider, stored, why, debris);
  co_return stored;
}

}  // namespace
}  // namespace tileproxy::provider
