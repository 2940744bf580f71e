/*
 * Turns the running counts into one line of text and decides when to write it. Update is called
 * often and draws only when enough time has passed since the last drawing; Finish draws
 * regardless. Both go through draw, which measures the terminal afresh each time, so a resized
 * window is followed, and has ProgressText fit the line to it.
 */
#include "seed/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <vector>

#include "console/console.hpp"
#include "text/byte_text.hpp"

namespace tileproxy::seed {
namespace {

using text::ByteText;

constexpr auto kTerminalEvery = std::chrono::milliseconds(100);
constexpr auto kPlainEvery = std::chrono::seconds(5);

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// fmt must hold exactly one conversion for a double; a result longer than 31 characters is cut.
std::string format(const char* fmt, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

std::string DurationText(double seconds) {
  // ProgressText passes -1 when it has no estimate, which ends up here as "--". Testing for finite
  // values first also keeps NaN and infinity away from llround.
  if (!std::isfinite(seconds) || seconds < 0) return "--";
  // Rounded before the form is chosen, so 59.6 becomes 60 and reads "1m00s", never "60s". From an
  // hour on the seconds are dropped: 3725 reads "1h02m".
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

std::string ProgressText(const Progress& p, uint64_t total, double seconds, size_t width) {
  const Counts& c = p.counts;
  uint64_t done = c.Done();
  double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
  // The estimate assumes the average rate so far: 500 of 1200 tiles in 10 s is 50 a second, so the
  // 700 left give "ETA 14s". With nothing done the rate is 0, and the test for that below avoids
  // dividing by it.
  double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  // Too early for a rate worth extrapolating: no estimate yet.
  double eta = done == total ? 0.0 : done == 0 || seconds < 1.0 ? -1.0 : static_cast<double>(total - done) / rate;
  auto n = [](const char* label, uint64_t v) { return std::string(label) + std::to_string(v); };

  // In the order shown; a field with a lower rank goes first when the line is
  // too wide. kAlways: the count done and the failures, which never go.
  constexpr int kAlways = 100;
  struct Field {
    std::string text;
    int rank;
  };
  std::vector<Field> fields;
  fields.push_back({std::to_string(done) + "/" + std::to_string(total), kAlways});
  fields.push_back({format("%.1f%%", percent), 5});
  fields.push_back({"ETA " + DurationText(eta), 8});
  if (p.storeChecked) {
    fields.push_back({n("fetched: ", c.stored), 7});
    fields.push_back({n("in store: ", c.already), 6});
  } else {
    // Both counts are added so that no tile answered 200 is lost from the line.
    fields.push_back({n("200: ", c.stored + c.already), 7});
  }
  fields.push_back({n("404: ", c.empty), 9});
  fields.push_back({n("4xx: ", c.refused), kAlways});
  fields.push_back({n("failed: ", c.failed), kAlways});
  if (c.unstored) fields.push_back({n("unstored: ", c.unstored), kAlways});
  if (p.zoom >= 0) fields.push_back({"zoom " + std::to_string(p.zoom), 4});
  fields.push_back({ByteText(c.bytes) + (p.storeChecked ? " fetched" : " received"), 2});
  fields.push_back({DurationText(seconds) + " elapsed", 3});
  fields.push_back({format("%.1f", rate) + " tiles/s", 1});

  auto join = [&fields] {
    std::string line;
    for (const Field& f : fields) line += (line.empty() ? "" : "  ") + f.text;
    return line;
  };
  std::string line = join();
  // Takes out one field a round and measures again: first the rate, then the bytes, the elapsed
  // time, the zoom and so on up to the 404 count. Width 0 means no limit and skips the loop.
  while (width > 0 && line.size() >= width) {
    auto least = std::min_element(fields.begin(), fields.end(),
                                  [](const Field& a, const Field& b) { return a.rank < b.rank; });
    // If even the lowest rank is kAlways, only such fields remain. Stopping here also keeps the
    // list from running empty.
    if (least->rank == kAlways) break;
    fields.erase(least);
    line = join();
  }
  // Narrower than what must stay: cut, rather than wrap a line redrawn in place.
  if (width > 1 && line.size() >= width) line.resize(width - 1);
  return line;
}

ProgressDisplay::ProgressDisplay(int fd, bool terminal, uint64_t total, Clock::time_point start)
    : fd_(fd), terminal_(terminal), total_(total), start_(start), last_(start) {}

void ProgressDisplay::Update(const Progress& p, Clock::time_point now) {
  // last_ begins as the start time, so the first line appears one full interval into the run.
  if (now - last_ >= (terminal_ ? Clock::duration(kTerminalEvery) : Clock::duration(kPlainEvery))) draw(p, now);
}

void ProgressDisplay::Finish(const Progress& p, Clock::time_point now) {
  draw(p, now);
  if (terminal_) console::Write(fd_, "\n");
}

void ProgressDisplay::draw(const Progress& p, Clock::time_point now) {
  last_ = now;
  double seconds = secondsBetween(start_, now);
  if (!terminal_) {
    console::Write(fd_, "progress: " + ProgressText(p, total_, seconds) + "\n");
    return;
  }
  // Kept within the terminal's width: a line that wraps can't be redrawn in place.
  struct winsize ws {};
  // Width 0, meaning no fitting, when the size can't be read or is reported as 0 or 1 column.
  size_t width = ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col : 0;
  // The carriage return goes back to the first column, and the escape sequence erases what a
  // longer previous line left to the right of the new text.
  console::Write(fd_, "\r" + ProgressText(p, total_, seconds, width) + "\x1b[K");
}

}  // namespace tileproxy::seed
