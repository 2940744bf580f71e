// A ceiling on upstream fetches in flight per provider key
// (TILEPROXY_UPSTREAM_MAX). A fetch beyond it queues in arrival order and
// starts as an earlier one ends, a client's before any background refresh
// (which waits behind every client); one that has queued for the queue timeout
// (TILEPROXY_UPSTREAM_QUEUE_TIMEOUT, 30 s by default) gives up. Waiting is on
// the waiter's own event loop (a timer per waiter); the gate's lock is held
// for no system call.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/asio.hpp"

namespace tileproxy::provider {

inline constexpr std::string_view kUpstreamMaxEnv = "TILEPROXY_UPSTREAM_MAX";
inline constexpr std::string_view kQueueTimeoutEnv = "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT";
inline constexpr uint64_t kUpstreamMaxLimit = 10000;
inline constexpr uint64_t kQueueTimeoutLimit = 3600;

struct GateSettings {
  uint64_t max = 0;  // 0: no ceiling
  std::chrono::seconds queueTimeout{30};
};

// The two settings from texts (nullptr: unset); an error text naming the setting.
std::optional<std::string> ParseGateSettings(const char* max, const char* timeout, GateSettings& out);

class UpstreamGate {
 public:
  struct Source;

  // A place among the fetches in flight of one key, handed on when released.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), source_(other.source_) {}
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    ~Pass() { Release(); }
    void Release();
    bool Held() const { return gate_ != nullptr; }

   private:
    friend class UpstreamGate;
    Pass(UpstreamGate* gate, Source* source) : gate_(gate), source_(source) {}
    UpstreamGate* gate_ = nullptr;
    Source* source_ = nullptr;
  };

  UpstreamGate(size_t max, std::chrono::steady_clock::duration queueTimeout);
  ~UpstreamGate();
  UpstreamGate(const UpstreamGate&) = delete;
  UpstreamGate& operator=(const UpstreamGate&) = delete;

  // A pass for a fetch of key: at once while fewer than the ceiling are in
  // flight, else after queueing; an empty pass when the queue timeout passed
  // first. A background fetch takes a place only when no client waits for one,
  // and is left out of the queue metrics, which count clients.
  awaitable<Pass> Enter(std::string_view key, bool background = false);

  std::chrono::steady_clock::duration QueueTimeout() const { return queueTimeout_; }
  // For tests: passes held and requests queued for key now (clients and background).
  size_t InFlight(std::string_view key);
  size_t Queued(std::string_view key);

 private:
  struct Waiter;
  Source& source(std::string_view key);     // under mutex_
  bool tryTake(Source& s, bool background);  // under mutex_
  void release(Source& s);

  const size_t max_;
  const std::chrono::steady_clock::duration queueTimeout_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Source>, std::less<>> sources_;
};

// The process's gate: nullptr when no ceiling is set.
UpstreamGate* Gate();
// Reads both settings from the environment and sets up the gate.
std::optional<std::string> LoadUpstreamGate();

}  // namespace tileproxy::provider
