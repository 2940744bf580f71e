// `export`: one source's stored tiles (optionally of a box and zoom levels)
// into a new MBTiles 1.3 file, written in one SQLite transaction under a
// temporary name and moved into place whole, so a failed export leaves no file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storetool/selection.hpp"

namespace tileproxy::storetool {

struct ExportRequest {
  std::string root;    // the store
  std::string source;  // a source key
  std::string output;  // the .mbtiles file
  bool force = false;  // replace an existing output file
};

struct ExportResult {
  std::string error;             // set when no file was written
  uint64_t written = 0;
  uint64_t skipped = 0;          // stored tiles MBTiles can't hold (zoom above 30, coordinates off the map)
  std::optional<uint64_t> lacking;  // with a box and zoom levels: tiles of that range the store lacks
  std::string format;            // the "format" metadata written
  uint64_t otherFormat = 0;      // tiles whose bytes are not of that format
  std::vector<std::string> readErrors;  // stored tiles that could not be read (first few)
  uint64_t readErrorCount = 0;
  uint64_t walkErrorCount = 0;
};

ExportResult Export(const ExportRequest& req, const Selection& sel);

}  // namespace tileproxy::storetool
