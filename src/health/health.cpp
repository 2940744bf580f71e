/*
 * Keeps the time and reason of the latest store write and read failures in atomics, and turns them
 * into one line of text on request. Each report stores its reason before releasing the time, and
 * Problem acquires the time first, so a nonzero time comes with its own reason or a newer one. A
 * write failure is cleared by a success or by age, a read failure by age alone.
 */
#include "health/health.hpp"

#include "drain/drain.hpp"

namespace tileproxy::health {
namespace {

int64_t nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Health::StoreWriteFailed(const char* reason, Clock::time_point now) {
  reason_.store(reason, std::memory_order_relaxed);
  int64_t at = nanos(now);
  // Zero means no failure, so a clock reading of exactly 0 is kept as 1.
  failedAt_.store(at != 0 ? at : 1, std::memory_order_release);
}

void Health::StoreWriteSucceeded() {
  // Read first: while all is well, a success writes nothing shared.
  if (failedAt_.load(std::memory_order_relaxed) != 0) failedAt_.store(0, std::memory_order_release);
}

void Health::StoreReadFailed(const char* reason, Clock::time_point now) {
  readReason_.store(reason, std::memory_order_relaxed);
  int64_t at = nanos(now);
  readFailedAt_.store(at != 0 ? at : 1, std::memory_order_release);
}

std::string Health::Problem(Clock::time_point now, const console::Progress& console) const {
  std::string why;
  int64_t failedAt = failedAt_.load(std::memory_order_acquire);
  // A failure 59 s old still counts, one exactly 60 s old does not.
  if (failedAt != 0 && nanos(now) - failedAt < std::chrono::nanoseconds(kStoreFailureWindow).count()) {
    why = "store writes failing: ";
    why += reason_.load(std::memory_order_relaxed);
  }
  int64_t readFailedAt = readFailedAt_.load(std::memory_order_acquire);
  if (readFailedAt != 0 && nanos(now) - readFailedAt < std::chrono::nanoseconds(kStoreFailureWindow).count()) {
    if (!why.empty()) why += "; ";
    why += "store reads failing: ";
    why += readReason_.load(std::memory_order_relaxed);
  }
  if (console.waiting && now - console.lastWrite >= kConsoleStall) {
    if (!why.empty()) why += "; ";
    why += "console stalled: lines waiting, none written for 10 s";
  }
  return why;
}

Health& Process() {
  static Health* h = new Health();  // never destroyed: request threads may still report during exit
  return *h;
}

std::string Problem() {
  // Tested first, so draining hides any store or console trouble.
  if (drain::Draining()) return "draining";  // a load balancer is to send elsewhere
  return Process().Problem(Clock::now(), console::GetProgress());
}

}  // namespace tileproxy::health
