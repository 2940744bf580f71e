// The tile source keys a store holds (those of the server's tile source
// table, the only names it writes below the store), with the attribution
// their usage terms ask for where known.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::storetool {

// True for a key of the server's tile source table.
bool IsSourceKey(std::string_view key);
// "osm, google, ..." for messages.
std::string SourceKeyList();
// The attribution text the source's terms ask maps to show; nullopt when unknown.
std::optional<std::string_view> Attribution(std::string_view key);

}  // namespace tileproxy::storetool
