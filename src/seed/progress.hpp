// The progress display of a run. On a terminal: one line redrawn in place a few
// times a second. Elsewhere (a log file, CI): a plain line every few seconds.
//   523/1234  42.4%  38.1 tiles/s  ETA 19s  200: 500  404: 20  4xx: 3  failed: 0
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "seed/tally.hpp"

namespace tileproxy::seed {

using Clock = std::chrono::steady_clock;

// "19s", "3m05s", "2h03m"; "--" for a time that can't be told.
std::string DurationText(double seconds);

// The line itself; seconds is the time since the run started.
std::string ProgressText(const Counts& c, uint64_t total, double seconds);

class ProgressDisplay {
 public:
  ProgressDisplay(int fd, bool terminal, uint64_t total, Clock::time_point start);

  // Draws when the last drawing is old enough.
  void Update(const Counts& c, Clock::time_point now);
  // Draws the final state; on a terminal, ends the line so what follows starts
  // on a fresh one.
  void Finish(const Counts& c, Clock::time_point now);

 private:
  void draw(const Counts& c, Clock::time_point now);

  int fd_;
  bool terminal_;
  uint64_t total_;
  Clock::time_point start_;
  Clock::time_point last_{};
};

}  // namespace tileproxy::seed
