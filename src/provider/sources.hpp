// The tile source table: provider key to upstream URL template, filled once at
// start-up from the settings (the Tianditu access token, the operator's mirror
// host) and only read afterwards; the header profiles; building one upstream URL.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/client.hpp"

namespace tileproxy::provider {

inline constexpr std::string_view kTokenEnv = "TILEPROXY_TIANDITU_TOKEN";
inline constexpr std::string_view kMirrorEnv = "TILEPROXY_MIRROR_HOST";

struct Settings {
  std::string tiandituToken;  // 32 lower-case hex characters, or "" (unset)
  std::string mirrorHost;     // "host[:port]", or "" (unset: the mirror URL does not parse)
};

// Key -> format text: each "%d" takes a decimal integer, each "%s" a text.
using SourceTable = std::map<std::string, std::string, std::less<>>;
const SourceTable& providers();
// Whether key is a row of the table: asked on every tile request, so the few
// rows are scanned by length first (cheaper here than the map's ordered search).
bool IsProviderKey(std::string_view key);
// The key's row number in the table's order (that of providers()), -1 for none.
int SourceIndex(std::string_view key);

// Checks the settings and fills the table from them. Returns the error text
// when a setting is malformed (the table is then left as it was).
std::optional<std::string> ApplySettings(const Settings& settings);
// Reads TILEPROXY_TIANDITU_TOKEN and TILEPROXY_MIRROR_HOST and applies them.
std::optional<std::string> LoadSettings();

// The value the table was filled with (for masking console lines).
const std::string& TiandituToken();

// The upstream URL of a tile for a key of the table, with the server counter
// value read for it; "" for a key that is not in the table.
std::string BuildURL(std::string_view key, int64_t x, int64_t y, int64_t z, int serverIndexValue);

// The header set for the key: the OSM profile for "osm", else the standard
// profile whose Host entry is host.
std::vector<upstream::Header> HeaderProfile(std::string_view key, std::string_view host);

// The text with the value of every "tk" query key shown as "***"; an empty
// value stays empty.
std::string MaskToken(std::string_view text);

}  // namespace tileproxy::provider
