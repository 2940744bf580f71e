// `import`: every tile of an MBTiles file into one source of the store, each
// written exactly as the server's write-once store writes a fetched tile
// (atomic, under the same name, never replacing a stored tile). Run as root,
// what it creates belongs to the store's owner (store_owner.hpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tileproxy::storetool {

struct ImportResult {
  std::string error;  // the file could not be read (whole or from some row on)
  uint64_t written = 0, present = 0;
  uint64_t empty = 0, notImage = 0, outOfRange = 0, unreadable = 0;  // refused rows, by reason
  uint64_t failed = 0;                 // tiles the store could not take
  uint64_t unowned = 0;                // written, but not given to the store's owner (store_owner.hpp)
  std::vector<std::string> failures;   // why (first few)
  std::vector<std::string> ownerFailures;
  uint64_t Refused() const { return empty + notImage + outOfRange + unreadable; }
};

ImportResult Import(const std::string& root, const std::string& source, const std::string& path);

}  // namespace tileproxy::storetool
