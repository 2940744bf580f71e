// The files the program carries inside itself: a table by name and a tree of
// their directories, both filled during static initialisation and read-only
// afterwards. It holds one file, the blank terrain tile
// "data/smallterrain-blank.terrain" (heightmap-1.0, gzip-compressed).
#pragma once
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tileproxy::assets {

struct File {
  std::string name;                     // full path, e.g. "data/smallterrain-blank.terrain"
  std::span<const unsigned char> bytes;  // the stored bytes, as embedded
};

struct Dir {
  std::map<std::string, Dir> dirs;  // sub-directories by base name
  std::vector<std::string> files;   // base names of the files directly inside
};

// Embedded files by full path.
const std::map<std::string, File>& Table();

// The directory tree of the embedded files; the root is the unnamed top level.
const Dir& Tree();

// Size of the blank terrain tile once uncompressed.
std::size_t BlankTerrainRawSize();

}  // namespace tileproxy::assets
