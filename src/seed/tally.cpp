/*
 * Sorts final statuses into outcomes and adds each ended tile to the total, its zoom level and its
 * status.
 */
#include "seed/tally.hpp"

namespace tileproxy::seed {

Outcome Classify(int status) {
  if (status == 200) return Outcome::Stored;
  if (status == 404) return Outcome::Empty;
  if (status >= 400 && status < 500) return Outcome::Refused;
  return Outcome::Failed;
}

void Counts::Add(Outcome o, uint64_t bodyBytes) {
  switch (o) {
    case Outcome::Stored:
      ++stored;
      bytes += bodyBytes;
      break;
    case Outcome::AlreadyStored: ++already; break;
    case Outcome::Empty: ++empty; break;
    case Outcome::Refused: ++refused; break;
    case Outcome::Failed: ++failed; break;
    case Outcome::Unstored: ++unstored; break;
  }
}

void Tally::Add(int z, Outcome o, int status, unsigned attempts, uint64_t bodyBytes) {
  // attempts counts the first request too and must be at least 1: 3 adds two retries, while 0
  // would wrap around.
  retries += attempts - 1;
  total.Add(o, bodyBytes);
  perZoom[z].Add(o, bodyBytes);
  ++perStatus[status];
}

}  // namespace tileproxy::seed
