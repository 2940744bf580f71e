// Tile writes under way, so that a process about to end lets them finish
// first: a write that has ended leaves no temporary behind, whatever its
// outcome, but one cut off in its middle may.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tileproxy::storage {

class WriteGate {
 public:
  // A write begins: false once the gate is closed (the write must not start).
  bool Enter();
  void Leave() { underWay_.fetch_sub(1, std::memory_order_release); }
  // Closes the gate and waits until no write is under way, at most limit;
  // true when none is.
  bool Close(std::chrono::milliseconds limit);

 private:
  std::atomic<int64_t> underWay_{0};
  std::atomic<bool> closed_{false};
};

// The process's gate, which every store write passes.
WriteGate& Writes();

// One store write, for as long as this lives. Once the gate is closed a new
// write never starts: the thread waits here for the process to end.
class WriteUnderWay {
 public:
  WriteUnderWay();
  ~WriteUnderWay() { Writes().Leave(); }
  WriteUnderWay(const WriteUnderWay&) = delete;
  WriteUnderWay& operator=(const WriteUnderWay&) = delete;
};

}  // namespace tileproxy::storage
