// What follows a stored tile being served or stored: the store's ceiling hears
// of it (TILEPROXY_STORE_MAX_SIZE), and a stale one is refreshed in the
// background (TILEPROXY_TILE_TTL). A stale tile is served exactly as a fresh
// one; the first request that finds it stale starts one conditional fetch of
// it (If-Modified-Since: its file's modification time) that no client waits
// for, behind every client's fetch under TILEPROXY_UPSTREAM_MAX. A 200 of a
// tile replaces it, a 304 makes it fresh again, anything else leaves it as it
// is and untried for a tenth of the TTL (10 s at least). Each refresh writes
// "REFRESH: <refreshed|confirmed|failed> <url>" on standard output, and a
// failed one a line on standard error (at most one a minute per reason); it
// writes no RESOURCE line and does not advance the server counter.
#pragma once
#include <cstdint>
#include <string_view>

#include "http/context.hpp"
#include "storage/tile_store.hpp"

namespace tileproxy::provider {

namespace detail {
extern bool noting;  // either setting is on; set before serving
void noteServed(int64_t x, int64_t y, int64_t z, std::string_view provider, const storage::StoredFile& f,
                http::Context& ctx);
}  // namespace detail

// Turns the notes on when either setting is: after both have been read, before serving.
void EnableNotes();

// A stored tile was served (f as opened). With both settings unset, one test of a flag.
inline void NoteServed(int64_t x, int64_t y, int64_t z, std::string_view provider, const storage::StoredFile& f,
                       http::Context& ctx) {
  if (detail::noting) detail::noteServed(x, y, z, provider, f, ctx);
}

// A fetched tile of size bytes was stored.
void NoteStored(int64_t x, int64_t y, int64_t z, std::string_view provider, uint64_t size);

}  // namespace tileproxy::provider
