// libFuzzer target: the import reader over any file. Whatever the bytes (a
// mutated MBTiles file, mostly), reading ends with a message or a clean end,
// and every row handed over is either refused with a reason or a tile of a
// valid zoom, column and row whose bytes are a PNG, JPEG or WebP image.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "storetool/mbtiles_read.hpp"
#include "storetool/tile_format.hpp"

using namespace tileproxy::storetool;

namespace {

std::string scratchFile() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_mbtiles-" + std::to_string(::getpid()) + ".mbtiles";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  ReadMbtiles(path, [](const TileRow& row) {
    if (row.fault != RowFault::None) return;
    if (row.z < 0 || row.z > 30) std::abort();
    const int64_t side = int64_t{1} << row.z;
    if (row.x < 0 || row.x >= side || row.y < 0 || row.y >= side) std::abort();
    if (TileFormat(row.data).empty()) std::abort();
    // Touch every byte: a view past the blob's end shows under AddressSanitizer.
    std::string copy(row.data);
    if (copy.size() != row.data.size()) std::abort();
  });
  ::unlink(path.c_str());
  return 0;
}
