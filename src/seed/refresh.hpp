// Refreshing a stored tile through a write-once server. The server serves a
// stored tile and never replaces one, so to make it fetch the tile again the
// old file is renamed aside, under a hidden temporary name in its own
// directory, just before the request; once the server has stored the new tile
// the old one is dropped, and when the fetch fails it is put back. The tile is
// missing from its name only while its own fetch runs, and a rename is atomic,
// so a reader meets the old tile, the new one, or (during the fetch) a miss
// that the server fetches itself.
#pragma once
#include <string>
#include <system_error>

namespace tileproxy::seed {

struct Aside {
  std::string tilePath;   // the tile's own name
  std::string asidePath;  // "<dir>/.<y>.png.tmp-seed-<pid>-<n>": never taken for a tile
};

// Renames the tile at tilePath aside. On failure nothing has moved.
std::error_code MoveAside(const std::string& tilePath, Aside& out);

// The new tile is in place: the old one goes.
void Discard(const Aside& a);

// The fetch failed: the old tile goes back to its name, unless a tile has
// arrived there meanwhile (a client's request fetched it): that one stays and
// the old one goes. Empty on success (either way).
std::error_code Restore(const Aside& a);

}  // namespace tileproxy::seed
