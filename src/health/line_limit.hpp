// At most one console line per reason and interval, so a failure that repeats
// on every request (a full disk) can't flood the journal: the first failure of
// a reason is told at once, later ones within the interval are only counted,
// and the next line that is due says how many there were.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tileproxy::health {

class LineLimit {
 public:
  static constexpr size_t kReasons = 16;

  explicit LineLimit(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Counts one failure of reason (below kReasons). Returns 0 when no line is
  // due; else the failures since the last line of that reason, this one included.
  uint64_t Note(size_t reason, std::chrono::steady_clock::time_point now);

 private:
  struct Slot {
    bool told = false;
    std::chrono::steady_clock::time_point lastLine{};
    uint64_t since = 0;
  };
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;  // failure paths only
  std::array<Slot, kReasons> slots_{};
};

}  // namespace tileproxy::health
