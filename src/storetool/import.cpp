/*
 * Feeds the rows of an MBTiles file to the store one by one, inside the reader's callback, so
 * row.data needs no copy here. Each row ends in exactly one count, refused, present, written or
 * failed, and a bad one does not stop the rows after it.
 */
#include "storetool/import.hpp"

#include "file/file.hpp"
#include "storage/tile_store.hpp"
#include "storetool/mbtiles_read.hpp"
#include "storetool/store_owner.hpp"

namespace tileproxy::storetool {
namespace {
constexpr size_t kMaxKeptErrors = 5;
}

ImportResult Import(const std::string& root, const std::string& source, const std::string& path) {
  ImportResult r;
  StoreOwner owner(root);
  r.error = ReadMbtiles(path, [&](const TileRow& row) {
    switch (row.fault) {
      case RowFault::Empty: ++r.empty; return;
      case RowFault::NotImage: ++r.notImage; return;
      case RowFault::OutOfRange: ++r.outOfRange; return;
      case RowFault::Unreadable: ++r.unreadable; return;
      case RowFault::None: break;
    }
    // Told apart only for the report: the store's write keeps a tile that is
    // there either way, also one a running server stores meanwhile.
    std::string tile = storage::TilePathIn(root, row.x, row.y, row.z, source);
    if (!file::CheckNotExist(tile)) {
      ++r.present;
      return;
    }
    // Has to run before the save, which may create directories that could not be told from older
    // ones afterwards.
    owner.BeforeWrite(tile);
    std::error_code why;
    if (storage::SaveMapTileIn(root, row.x, row.y, row.z, source, row.data, &why)) {
      ++r.written;
      // The count goes on past five while the kept texts stop there.
      if (std::string e = owner.AfterWrite(tile); !e.empty() && ++r.unowned <= kMaxKeptErrors) r.ownerFailures.push_back(e);
      return;
    }
    ++r.failed;
    if (r.failures.size() < kMaxKeptErrors) r.failures.push_back(tile + ": " + why.message());
  });
  return r;
}

}  // namespace tileproxy::storetool
