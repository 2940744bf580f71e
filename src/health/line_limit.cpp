/*
 * Decides under a mutex whether a repeated failure earns a console line.
 */
#include "health/line_limit.hpp"

namespace tileproxy::health {

uint64_t LineLimit::Note(size_t reason, std::chrono::steady_clock::time_point now) {
  if (reason >= kReasons) reason = kReasons - 1;
  std::lock_guard<std::mutex> lock(mu_);
  Slot& s = slots_[reason];
  ++s.since;
  if (s.told && now - s.lastLine < interval_) return 0;
  s.told = true;
  s.lastLine = now;
  // Three suppressed failures followed by a due one give 4.
  uint64_t count = s.since;
  s.since = 0;
  return count;
}

}  // namespace tileproxy::health
