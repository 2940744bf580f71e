// The server's health as /healthz tells it. Unhealthy while the store's writes
// are failing (a write failed in the last minute and none has succeeded since),
// while its reads are (one failed for want of descriptors, memory or a working
// disk in the last minute), while the console makes no progress (lines waiting,
// none written for 10 s), and for good once the process drains; healthy again
// once the others clear. The state is atomics written on the
// store's failure and success paths; reading it takes no lock.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.hpp"

namespace tileproxy::health {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kStoreFailureWindow(60);
inline constexpr std::chrono::seconds kConsoleStall(10);

class Health {
 public:
  // reason: a label of a fixed set ("no_space"), text that lives as long as
  // the process (it is kept by pointer for the answer's text).
  void StoreWriteFailed(const char* reason, Clock::time_point now);
  void StoreWriteSucceeded();
  void StoreReadFailed(const char* reason, Clock::time_point now);

  // "" when healthy; else one line saying why (the store first, then the console).
  std::string Problem(Clock::time_point now, const console::Progress& console) const;

 private:
  std::atomic<int64_t> failedAt_{0};  // steady nanoseconds of the last failure; 0: none since a success
  std::atomic<const char*> reason_{""};
  std::atomic<int64_t> readFailedAt_{0};  // steady nanoseconds of the last read failure; 0: none
  std::atomic<const char*> readReason_{""};
};

// The process's health: fed by the tile flow, read by /healthz.
Health& Process();
// Process().Problem now, with the console's own progress; "draining" once the
// process's drain has begun.
std::string Problem();

}  // namespace tileproxy::health
