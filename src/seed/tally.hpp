// How each tile ended, and the counts a run keeps: per class, per zoom level and
// per HTTP status. Status 0 stands for "no answer" (the request got no response).
#pragma once
#include <cstdint>
#include <map>

namespace tileproxy::seed {

enum class Outcome {
  Stored,   // 200: the tile is in the store, fetched for this request (or the store was not looked at)
  AlreadyStored,  // 200: the tile was in the store before it was asked for
  Empty,    // 404: the upstream has no such tile, or one too small to keep
  Refused,  // any other 4xx: the upstream (or the server) refused it
  Failed,   // 5xx, anything else, or no answer: worth another try
  Unstored, // 200, yet not a tile in the store: missing there, or a body too short to be one
};

// By the status alone: a 200 is Stored here; the store decides Unstored.
Outcome Classify(int status);

struct Counts {
  uint64_t stored = 0, already = 0, empty = 0, refused = 0, failed = 0, unstored = 0;
  uint64_t bytes = 0;  // the bodies of the tiles counted as stored (fetched now)
  uint64_t Done() const { return stored + already + empty + refused + failed + unstored; }
  void Add(Outcome o, uint64_t bodyBytes = 0);
};

struct Tally {
  Counts total;
  std::map<int, Counts> perZoom;
  std::map<int, uint64_t> perStatus;  // final status of each tile
  uint64_t retries = 0;               // requests beyond each tile's first

  // One tile's end: its zoom, final status, and how many requests it took.
  void Add(int z, int status, unsigned attempts) { Add(z, Classify(status), status, attempts); }
  void Add(int z, Outcome o, int status, unsigned attempts, uint64_t bodyBytes = 0);
};

}  // namespace tileproxy::seed
