#include "storetool/import.hpp"

#include "file/file.hpp"
#include "storage/tile_store.hpp"
#include "storetool/mbtiles_read.hpp"

namespace tileproxy::storetool {
namespace {
constexpr size_t kMaxKeptErrors = 5;
}

ImportResult Import(const std::string& root, const std::string& source, const std::string& path) {
  ImportResult r;
  r.error = ReadMbtiles(path, [&](const TileRow& row) {
    switch (row.fault) {
      case RowFault::Small: ++r.small; return;
      case RowFault::OutOfRange: ++r.outOfRange; return;
      case RowFault::Unreadable: ++r.unreadable; return;
      case RowFault::None: break;
    }
    // Told apart only for the report: the store's write keeps a tile that is
    // there either way, also one a running server stores meanwhile.
    if (!file::CheckNotExist(storage::TilePathIn(root, row.x, row.y, row.z, source))) {
      ++r.present;
      return;
    }
    std::error_code why;
    if (storage::SaveMapTileIn(root, row.x, row.y, row.z, source, row.data, &why)) {
      ++r.written;
      return;
    }
    ++r.failed;
    if (r.failures.size() < kMaxKeptErrors)
      r.failures.push_back(storage::TilePathIn(root, row.x, row.y, row.z, source) + ": " + why.message());
  });
  return r;
}

}  // namespace tileproxy::storetool
