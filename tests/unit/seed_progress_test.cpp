/*
 * Pins the exact text ProgressText builds from a Progress, a total, the elapsed seconds and an
 * optional terminal width, both at full length and as fields drop out.
 */
#include "seed/progress.hpp"

#include <gtest/gtest.h>

#include <string>

using tileproxy::seed::Counts;
using tileproxy::seed::Progress;
using tileproxy::seed::ProgressText;

namespace {

// The five tile counts add up to the 524 shown as done: 480 + 20 + 20 + 3 + 1. The bytes are 7.2 ×
// 1048576, rounded down.
Progress running() {
  Progress p;
  p.counts.stored = 480;
  p.counts.already = 20;
  p.counts.empty = 20;
  p.counts.refused = 3;
  p.counts.failed = 1;
  p.counts.bytes = 7549747;
  p.zoom = 12;
  p.storeChecked = true;
  return p;
}

}  // namespace

TEST(ProgressText, EveryFieldWhereThereIsRoom) {
  // 524 of 1234 is 42.46%, shown as 42.5%. 524 tiles in 10 s make 52.4 tiles/s, and the 710 left
  // at that rate take 13.5 s, shown as 14s.
  EXPECT_EQ(ProgressText(running(), 1234, 10),
            "524/1234  42.5%  ETA 14s  fetched: 480  in store: 20  404: 20  4xx: 3  failed: 1  zoom 12  "
            "7.2 MiB fetched  10s elapsed  52.4 tiles/s");
  Progress unchecked = running();
  unchecked.storeChecked = false;
  // Without a store check the two counts merge under one label: 480 + 20 = 500.
  EXPECT_EQ(ProgressText(unchecked, 1234, 10).substr(0, 40), "524/1234  42.5%  ETA 14s  200: 500  404:");
}

// The least needed fields go first as the terminal narrows; the count done and
// the failure counts never go, and nothing is ever as wide as the terminal.
TEST(ProgressText, NarrowTerminalsLoseTheLeastNeededFieldsFirst) {
  struct Case {
    size_t width;
    const char* line;
  } cases[] = {
      {140, "524/1234  42.5%  ETA 14s  fetched: 480  in store: 20  404: 20  4xx: 3  failed: 1  zoom 12  "
            "7.2 MiB fetched  10s elapsed  52.4 tiles/s"},
      {120, "524/1234  42.5%  ETA 14s  fetched: 480  in store: 20  404: 20  4xx: 3  failed: 1  zoom 12  "
            "7.2 MiB fetched  10s elapsed"},
      {100, "524/1234  42.5%  ETA 14s  fetched: 480  in store: 20  404: 20  4xx: 3  failed: 1  zoom 12"},
      {81, "524/1234  42.5%  ETA 14s  fetched: 480  in store: 20  404: 20  4xx: 3  failed: 1"},
      {80, "524/1234  ETA 14s  fetched: 480  in store: 20  404: 20  4xx: 3  failed: 1"},
      {60, "524/1234  ETA 14s  fetched: 480  404: 20  4xx: 3  failed: 1"},
      {40, "524/1234  404: 20  4xx: 3  failed: 1"},
      {30, "524/1234  4xx: 3  failed: 1"},
      {20, "524/1234  4xx: 3  f"},  // narrower than what must stay: cut, not wrapped
  };
  for (const auto& c : cases) {
    std::string line = ProgressText(running(), 1234, 10, c.width);
    EXPECT_EQ(line, c.line) << c.width;
    // Strictly less: the 80-character line fits width 81, but at 80 the percentage has to go.
    EXPECT_LT(line.size(), c.width);
  }
  Progress unstored = running();
  // Unstored tiles count as done, 524 + 2 = 526, and their field outlasts the 404 count.
  unstored.counts.unstored = 2;
  EXPECT_EQ(ProgressText(unstored, 1234, 10, 45), "526/1234  4xx: 3  failed: 1  unstored: 2");
}
