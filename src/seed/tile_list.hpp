// An explicit tile list: one tile a line as "z x y" (decimal, separated by
// blanks or tabs); empty lines and lines starting with '#' are skipped. A tile
// listed twice is asked for once.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "seed/tile_range.hpp"

namespace tileproxy::seed {

struct TileListResult {
  std::vector<Tile> tiles;  // in the order first listed
  std::string error;        // "line N: ..."; empty on success
};

TileListResult ParseTileList(std::string_view text);

// Reads the file at path ("-": standard input) and parses it. A file that can't
// be read is an error naming it.
TileListResult ReadTileList(const std::string& path);

}  // namespace tileproxy::seed
