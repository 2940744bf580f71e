#include "storage/write_gate.hpp"

#include <thread>

namespace tileproxy::storage {

// Enter and Close each write one flag and then read the other's (sequentially
// consistent): either the write sees the gate closed, or Close sees it under way.
bool WriteGate::Enter() {
  underWay_.fetch_add(1);
  if (!closed_.load()) return true;
  Leave();
  return false;
}

bool WriteGate::Close(std::chrono::milliseconds limit) {
  closed_.store(true);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (underWay_.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {
constinit WriteGate gate;
}

WriteGate& Writes() { return gate; }

WriteUnderWay::WriteUnderWay() {
  while (!Writes().Enter()) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace tileproxy::storage
