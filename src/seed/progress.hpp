// The progress display of a run. On a terminal: one line redrawn in place a few
// times a second, fitted to the terminal's width by leaving out the least
// needed fields first (never the count done or the failure counts). Elsewhere
// (a log file, CI): the whole line every few seconds.
//   523/1234  42.4%  ETA 19s  fetched: 480  in store: 20  404: 20  4xx: 3  failed: 0
//   zoom 12  7.2 MiB fetched  13s elapsed  38.1 tiles/s   (one line)
// Where the store is not looked at, tiles answered 200 are one count ("200: 500").
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "seed/tally.hpp"

namespace tileproxy::seed {

using Clock = std::chrono::steady_clock;

// "19s", "3m05s", "2h03m"; "--" for a time that can't be told.
std::string DurationText(double seconds);

// What the line shows besides the plan's total.
struct Progress {
  Counts counts;
  int zoom = -1;              // of the tile asked for last; -1: none yet
  bool storeChecked = false;  // fetched tiles told apart from those already stored
};

// The line itself; seconds is the time since the run started. width > 0: at
// most width - 1 characters (a line as wide as the terminal wraps).
std::string ProgressText(const Progress& p, uint64_t total, double seconds, size_t width = 0);

class ProgressDisplay {
 public:
  ProgressDisplay(int fd, bool terminal, uint64_t total, Clock::time_point start);

  // Draws when the last drawing is old enough.
  void Update(const Progress& p, Clock::time_point now);
  // Draws the final state; on a terminal, ends the line so what follows starts
  // on a fresh one.
  void Finish(const Progress& p, Clock::time_point now);

 private:
  void draw(const Progress& p, Clock::time_point now);

  int fd_;
  bool terminal_;
  uint64_t total_;
  Clock::time_point start_;
  Clock::time_point last_{};
};

}  // namespace tileproxy::seed
