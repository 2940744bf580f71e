#include "drain/stop_signals.hpp"

#include <atomic>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "console/console.hpp"
#include "drain/drain.hpp"
#include "storage/write_gate.hpp"

namespace tileproxy::drain {
namespace {

std::atomic<int64_t> drainSeconds{0};

// How long a store write under way at the end may take to finish, and how long
// the console may take to write what it holds (a stuck terminal must not keep
// the process from ending).
constexpr std::chrono::seconds kWriteGrace(2);
constexpr std::chrono::seconds kConsoleGrace(3);
// How often the drain looks whether anything is still under way.
constexpr timespec kPoll{0, 10'000'000};

[[noreturn]] void end(bool drained) {
  if (drained) storage::Writes().Close(kWriteGrace);
  console::Flush(kConsoleGrace);
  _exit(2);
}

void watch(sigset_t stops) {
  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  const int64_t seconds = drainSeconds.load();
  if (seconds == 0) end(false);
  if (sig != SIGTERM && sig != SIGINT) end(true);
  Process().Begin();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (Process().Busy() && std::chrono::steady_clock::now() < deadline) {
    if (sigtimedwait(&stops, nullptr, &kPoll) > 0) break;  // a second stop: at once
  }
  end(true);
}

}  // namespace

void StartStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread(watch, stops).detach();
}

void SetDrainTime(std::chrono::seconds limit) { drainSeconds.store(limit.count()); }

}  // namespace tileproxy::drain
