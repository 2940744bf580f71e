// An explicit tile list: one tile a line as "z x y" (decimal, separated by
// blanks or tabs); '#' starts a comment that runs to the end of its line, and
// empty lines are skipped. A tile listed twice is asked for once. The list is
// read as a stream, a line at a time: a line longer than kMaxLineBytes is an
// error, so no input (not even an endless one) makes the reader hold more.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "seed/tile_range.hpp"

namespace tileproxy::seed {

constexpr size_t kMaxLineBytes = 1024;  // without the line feed

struct TileListResult {
  std::vector<Tile> tiles;  // in the order first listed
  std::string error;        // "line N: ..."; empty on success
};

TileListResult ParseTileList(std::string_view text);

// Reads the file at path ("-": standard input) and parses it. A file that can't
// be read is an error naming it.
TileListResult ReadTileList(const std::string& path);

}  // namespace tileproxy::seed
