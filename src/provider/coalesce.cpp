/*
 * Lets requests that miss the same tile share one fetch. Join files a flight under the tile's key
 * in a sharded map: the request that inserts it gets a Lead, later ones get the flight to pass to
 * Await. Publish marks the flight done and resumes the waiters; the Lead's destructor then takes
 * it out of the map. Shard and flight mutexes are never held together.
 */
#include "provider/coalesce.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "provider/cache_control.hpp"
#include "http/wake.hpp"

namespace tileproxy::provider::coalesce {

struct Flight {
  std::string key;
  std::mutex mutex;  // guards what follows; held for no system call
  bool done = false;
  Outcome outcome;
  std::vector<std::unique_ptr<http::Wake<Outcome>>> waiters;
};

namespace {

std::atomic<bool> enabled{false};

// Flights by tile, spread over shards so that misses of different tiles
// rarely meet on one mutex.
struct Shard {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
};
constexpr size_t kShards = 16;
std::array<Shard, kShards>& shards() {
  static auto* s = new std::array<Shard, kShards>;  // never destroyed: requests may run during exit
  return *s;
}
Shard& shardOf(const std::string& key) { return shards()[std::hash<std::string>{}(key) % kShards]; }

void appendNumber(std::string& out, int64_t n) {
  // The longest int64_t text has 20 characters, so the conversion cannot fail and ec needs no
  // check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Zoom comes first: "osm" with x 3, y 5, z 4 gives "osm/4/3/5".
std::string tileKey(std::string_view provider, int64_t x, int64_t y, int64_t z) {
  std::string key(provider);  // a route parameter: never holds "/"
  for (int64_t n : {z, x, y}) {
    key.push_back('/');
    appendNumber(key, n);
  }
  return key;
}

}  // namespace

std::optional<std::string> ParseSetting(const char* text, bool& on) {
  // Null is tested first because a string_view cannot be built from it. An empty text is neither
  // "0" nor "1" and gets the error, with on left untouched.
  if (!text || std::string_view(text) == "0") {
    on = false;
    return std::nullopt;
  }
  if (std::string_view(text) == "1") {
    on = true;
    return std::nullopt;
  }
  return std::string(kCoalesceEnv) + " must be 0 or 1, not \"" + text + "\"";
}

std::optional<std::string> LoadSetting() {
  bool on = false;
  if (auto err = ParseSetting(std::getenv(std::string(kCoalesceEnv).c_str()), on)) return err;
  SetEnabled(on);
  return std::nullopt;
}

bool Enabled() { return enabled.load(std::memory_order_relaxed); }
void SetEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

Lead::~Lead() {
  if (!flight_) return;
  // Comes before the shard lock, since Publish takes the flight's mutex and resumes waiters;
  // without it they would wait forever.
  if (!published_) Publish(Outcome{});
  Shard& shard = shardOf(flight_->key);
  std::lock_guard lock(shard.mutex);
  auto it = shard.flights.find(flight_->key);
  if (it != shard.flights.end() && it->second == flight_) shard.flights.erase(it);
}

void Lead::Publish(Outcome outcome) {
  if (!flight_ || published_) return;
  published_ = true;
  std::vector<std::unique_ptr<http::Wake<Outcome>>> waiters;
  {
    // done is set and the list emptied under one lock, so a follower in Await either is in this
    // list or sees done; none is missed.
    std::lock_guard lock(flight_->mutex);
    flight_->done = true;
    flight_->outcome = outcome;
    waiters.swap(flight_->waiters);
  }
  // Posting may wake another thread's event loop (a system call): no lock held.
  for (auto& waiter : waiters) waiter->Resume(outcome);
}

Ticket Join(std::string_view provider, int64_t x, int64_t y, int64_t z) {
  std::string key = tileKey(provider, x, y, z);
  auto fresh = std::make_shared<Flight>();  // made outside the lock; dropped when a flight is under way
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mutex);
  // Lookup and insertion are one step under the shard lock, so of several simultaneous callers
  // exactly one leads. The map takes copies, leaving key and fresh usable below.
  auto [it, inserted] = shard.flights.try_emplace(key, fresh);
  if (!inserted) return Ticket{Lead(), it->second};
  fresh->key = std::move(key);
  return Ticket{Lead(std::move(fresh)), nullptr};
}

awaitable<Outcome> Await(std::shared_ptr<Flight> flight) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [](auto handler, std::shared_ptr<Flight> f) {
        std::unique_ptr<http::Wake<Outcome>> wake = http::MakeWake<Outcome>(std::move(handler));
        // Held across the test and the push: otherwise Publish could run between them and leave
        // this waiter unresumed.
        std::unique_lock lock(f->mutex);
        if (!f->done) {
          f->waiters.push_back(std::move(wake));
          return;
        }
        Outcome outcome = f->outcome;
        lock.unlock();
        wake->Resume(std::move(outcome));
      },
      asio::use_awaitable, std::move(flight));
}

size_t Flights() {
  size_t n = 0;
  for (Shard& shard : shards()) {
    // Shards are locked one after another, so the sum may mix slightly different moments.
    std::lock_guard lock(shard.mutex);
    n += shard.flights.size();
  }
  return n;
}

Outcome OutcomeOf(http::Context& ctx, std::shared_ptr<const std::string> body) {
  Outcome o;
  o.status = ctx.StatusCode();
  o.retryAfter = ctx.ResponseHeader().Has("Retry-After");
  // A body is shared only if it was written in full: 3000 of 5000 bytes leaves a 200 without body,
  // for which Answer sends no tile and returns false.
  if (o.status == 200 && body && ctx.Response().bytesWritten == body->size()) {
    o.contentType = std::string(ctx.ResponseHeader().Get("Content-Type"));
    o.body = std::move(body);
  }
  return o;
}

bool Answer(const Outcome& o, http::Context& ctx) {
  ctx.Status(o.status);
  if (o.retryAfter) ctx.Header("Retry-After", "1");
  if (o.status == 200 && o.body) {
    ctx.Header("Content-Length", std::to_string(o.body->size()));
    ctx.Header("Content-Type", o.contentType);
    if (const std::string& value = TileCacheControl(); !value.empty()) ctx.Header("Cache-Control", value);
    ctx.Write(*o.body);
    return true;
  }
  return false;
}

}  // namespace tileproxy::provider::coalesce
