// Coalescing of upstream fetches (TILEPROXY_COALESCE=1): while one request
// fetches a tile (provider key, x, y, z), further requests for that tile do
// not fetch; they wait on their own event loops and are answered with the
// fetching request's outcome. A flight ends when its outcome is published;
// later requests are store hits or fetch anew.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/asio.hpp"
#include "http/context.hpp"

namespace tileproxy::provider::coalesce {

inline constexpr std::string_view kCoalesceEnv = "TILEPROXY_COALESCE";

// Unset or "0": off; "1": on; anything else: an error text naming the setting.
std::optional<std::string> ParseSetting(const char* text, bool& on);
// Reads the setting from the environment and applies it (off by default).
std::optional<std::string> LoadSetting();
bool Enabled();
void SetEnabled(bool on);

// What the fetching request's client got, for the waiting ones to get the same.
struct Outcome {
  int status = 500;                         // a fetch abandoned without an outcome: as a panic's answer
  std::string contentType;                  // of a 200 with a body; "" none (the server sniffs the body)
  std::shared_ptr<const std::string> body;  // the tile bytes of a 200, shared by every waiter
  bool retryAfter = false;                  // "Retry-After: 1" went with it
  bool fromStore = false;                   // the store held the tile after all: read it from there
};

struct Flight;

// The fetching request's hold on its flight. Publish wakes the waiters with
// the outcome as soon as it is known; the flight stays joinable (a late
// joiner gets the outcome at once) until the Lead ends, after the store
// write, so no request falls between the two and fetches again. A Lead that
// ends without Publish (a panic) publishes the default Outcome first.
class Lead {
 public:
  Lead() = default;
  explicit Lead(std::shared_ptr<Flight> flight) : flight_(std::move(flight)) {}
  Lead(Lead&&) noexcept = default;
  Lead& operator=(Lead&&) = delete;
  Lead(const Lead&) = delete;
  ~Lead();
  void Publish(Outcome outcome);  // the first call counts

 private:
  std::shared_ptr<Flight> flight_;
  bool published_ = false;
};

// Either the caller fetches (Leads) or it waits for follow.
struct Ticket {
  Lead lead;
  std::shared_ptr<Flight> follow;
  bool Leads() const { return !follow; }
};

Ticket Join(std::string_view provider, int64_t x, int64_t y, int64_t z);

// A follower's wait for its flight's outcome, on the caller's executor.
awaitable<Outcome> Await(std::shared_ptr<Flight> flight);

// Flights under way now (published or not, until their Lead ends).
size_t Flights();

// The outcome the fetching request's client gets, from its response state;
// body: the tile bytes written to it, if any.
Outcome OutcomeOf(http::Context& ctx, std::shared_ptr<const std::string> body);
// Answers a waiting request with an outcome (a store read is left to the
// caller); true when it was sent a tile.
bool Answer(const Outcome& outcome, http::Context& ctx);

}  // namespace tileproxy::provider::coalesce
