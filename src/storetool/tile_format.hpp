// The image format of a tile from its first bytes, as MBTiles' "format"
// metadata names it: "png", "jpg" or "webp"; "" for anything else.
#pragma once
#include <string_view>

namespace tileproxy::storetool {

std::string_view TileFormat(std::string_view data);

}  // namespace tileproxy::storetool
