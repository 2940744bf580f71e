// What the tile flow makes known of one store attempt after a fetch: a tile
// not kept, or debris met at its name, is counted by reason, told in one line
// on standard error (at most one a minute per reason, so a full disk can't
// flood the journal) and marks the store unhealthy; a kept tile marks it
// healthy again.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "storage/tile_store.hpp"

namespace tileproxy::provider {

void ReportStore(int64_t x, int64_t y, int64_t z, std::string_view provider, bool stored, std::error_code failure,
                 storage::Debris debris);

// A write to a stored tile whose caller words its own line (a refresh, whose
// old tile stays whatever happens): counted by reason and the store unhealthy
// when it failed, healthy again when it succeeded, as for every other write.
void ReportStoreWrite(std::string_view provider, std::error_code failure);

// A stored tile that could not be read (StoredFile::ReadFailed): counted by
// reason, told in one line a minute per reason, and the store unhealthy for a
// minute.
void ReportStoreRead(int64_t x, int64_t y, int64_t z, std::string_view provider, std::error_code failure);

// A store error's text as the store's lines write it: a lower-case phrase.
std::string ErrorPhrase(std::error_code error);

}  // namespace tileproxy::provider
