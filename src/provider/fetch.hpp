// The tile route and its flow: a tile from the disk store when it holds one,
// else from the upstream source the provider key names, passed to the client
// and stored. Every other outcome is a status without a body, and each upstream
// fetch leaves its console lines (the Tianditu token masked).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "provider/tile_query.hpp"
#include "upstream/client.hpp"
#include "upstream/url.hpp"

namespace tileproxy::provider {

// An upstream 200 with fewer bytes is no tile: not passed on, not stored.
inline constexpr size_t kMinTileBytes = 1024;

// The handler of GET /wmts/:provider?x=&y=&z=: a stored tile (or a refused
// key or zoom) answered in place, without a coroutine frame; a miss goes on
// to the upstream fetch.
http::Stage TileRoute();

// 400 for a key outside the table (nothing else happens), else the flow.
// True when the tile was served from the store, or fetched, sent and stored.
awaitable<bool> GetMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider, http::Context& ctx);

// The flow for a key of the table.
awaitable<bool> getMapTileInternal(int64_t x, int64_t y, int64_t z, std::string_view provider,
                                   http::Context& ctx);

// The upstream request for a tile of the key from its URL (BuildURL's): how
// the source is reached (through the SOCKS5 proxy or directly, with the
// connect, handshake and total limits), the key's header profile, a kept
// connection when the reuse policy keeps any, and a body only for a 200.
// parsed gets the URL as parsed; the error text when it does not parse.
std::optional<std::string> UpstreamRequest(std::string_view key, const std::string& url, upstream::URL& parsed,
                                           upstream::Request& req);

}  // namespace tileproxy::provider
