// The tile route and its flow: a tile from the disk store when it holds one,
// else from the upstream source the provider key names, passed to the client
// and stored. Every other outcome is a status without a body, and each upstream
// fetch leaves its console lines (the Tianditu token masked).
#pragma once
#include <cstdint>
#include <string_view>

#include "http/context.hpp"
#include "provider/tile_query.hpp"
#include "upstream/client.hpp"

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

// How a fetch for the key reaches its source: through the local SOCKS5 proxy
// or directly, with the connect, handshake and total limits.
void chooseClient(std::string_view key, upstream::Request& req);

}  // namespace tileproxy::provider
