// TILEPROXY_TILE_MAX_AGE: how long browsers may keep a tile. Set to N seconds,
// every 200 answer of the tile route carries "Cache-Control: public, max-age=N";
// unset, tile answers carry no caching field at all.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::provider {

inline constexpr std::string_view kTileMaxAgeEnv = "TILEPROXY_TILE_MAX_AGE";

// Reads the setting; the error text when it is not a whole number of seconds.
std::optional<std::string> LoadTileMaxAge();

// The field's value, "" when the setting is unset.
const std::string& TileCacheControl();

}  // namespace tileproxy::provider
