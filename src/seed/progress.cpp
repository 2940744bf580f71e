/*
 * Turns a run's counts into a one-line status text and writes it to a file descriptor. Update
 * draws only when enough time has passed since the last drawing, while Finish draws regardless;
 * both go through draw, which builds the line with ProgressText and restarts the interval. The
 * clock is not read here: the time points passed in drive both the throttle and the rate, so they
 * must come from the same clock as start.
 */
#include "seed/progress.hpp"

#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>

#include "console/console.hpp"

namespace tileproxy::seed {
namespace {

constexpr auto kTerminalEvery = std::chrono::milliseconds(100);
constexpr auto kPlainEvery = std::chrono::seconds(5);

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::string format(const char* fmt, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

std::string DurationText(double seconds) {
  // Comes before the rounding because llround has no usable result for NaN or infinity; it also
  // catches the -1 that ProgressText passes when it has no estimate.
  if (!std::isfinite(seconds) || seconds < 0) return "--";
  // Rounded before the unit is chosen, so 59.7 becomes 60 and prints as "1m00s", not "60s".
  auto s = static_cast<uint64_t>(std::llround(seconds));
  char buf[48];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  return buf;
}

std::string ProgressText(const Counts& c, uint64_t total, double seconds) {
  uint64_t done = c.Done();
  double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
  // A zero rate is never divided by below, since no tiles done or under a second takes an earlier
  // branch. With 523 of 1234 done in 13.7 s the rate is 38.2, and the remaining 711 give 18.6 s,
  // shown as "19s".
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  // Too early for a rate worth extrapolating: no estimate yet.
  double eta = done == total ? 0.0 : done == 0 || seconds < 1.0 ? -1.0 : static_cast<double>(total - done) / rate;
  return std::to_string(done) + "/" + std::to_string(total) + "  " + format("%.1f%%", percent) + "  " +
         format("%.1f", rate) + " tiles/s  ETA " + DurationText(eta) + "  200: " + std::to_string(c.stored) +
         "  404: " + std::to_string(c.empty) + "  4xx: " + std::to_string(c.refused) +
         "  failed: " + std::to_string(c.failed) + (c.unstored ? "  unstored: " + std::to_string(c.unstored) : "");
}

// last_ begins at start, so the first Update draws only after a full interval.
ProgressDisplay::ProgressDisplay(int fd, bool terminal, uint64_t total, Clock::time_point start)
    : fd_(fd), terminal_(terminal), total_(total), start_(start), last_(start) {}

void ProgressDisplay::Update(const Counts& c, Clock::time_point now) {
  if (now - last_ >= (terminal_ ? Clock::duration(kTerminalEvery) : Clock::duration(kPlainEvery))) draw(c, now);
}

void ProgressDisplay::Finish(const Counts& c, Clock::time_point now) {
  draw(c, now);
  if (terminal_) console::Write(fd_, "\n");
}

void ProgressDisplay::draw(const Counts& c, Clock::time_point now) {
  last_ = now;
  std::string line = ProgressText(c, total_, secondsBetween(start_, now));
  if (!terminal_) {
    console::Write(fd_, "progress: " + line + "\n");
    return;
  }
  // Kept within the terminal's width: a line that wraps can't be redrawn in place.
  struct winsize ws {};
  // Keeps the last column free: at width 80, a line of 80 or more bytes is cut to 79. If the width
  // can't be read, the line goes out whole.
  if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && line.size() >= ws.ws_col) line.resize(ws.ws_col - 1);
  // The carriage return goes back to the line's start, and the escape sequence erases what a
  // longer earlier line left behind.
  console::Write(fd_, "\r" + line + "\x1b[K");
}

}  // namespace tileproxy::seed
