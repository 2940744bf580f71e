/*
 * Compares a tile's leading bytes with fixed signatures; the first match names the format.
 */
#include "storetool/tile_format.hpp"

namespace tileproxy::storetool {

std::string_view TileFormat(std::string_view d) {
  using namespace std::string_view_literals;
  if (d.substr(0, 8) == "\x89PNG\r\n\x1a\n"sv) return "png";
  if (d.substr(0, 3) == "\xff\xd8\xff"sv) return "jpg";
  // The size check comes first: substr(8, 4) throws on data shorter than 8 bytes.
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF"sv && d.substr(8, 4) == "WEBP"sv) return "webp";
  return "";
}

}  // namespace tileproxy::storetool
