#include "assets/assets.hpp"

#include <string_view>

// Defined in the source that the build generates with scripts/make-blank-terrain.
namespace tileproxy::assets::generated {
extern const char kBlankTerrainName[];
extern const unsigned char kBlankTerrain[];
extern const std::size_t kBlankTerrainSize;
extern const std::size_t kBlankTerrainRawSize;
}  // namespace tileproxy::assets::generated

// The executable's link asks for this symbol, so the embedded file is part of the
// program even though no code of the program reads it.
extern "C" const char tileproxy_assets_anchor = 0;

namespace tileproxy::assets {
namespace {

struct Embedded {
  std::map<std::string, File> table;
  Dir tree;

  void add(std::string name, std::span<const unsigned char> bytes) {
    Dir* dir = &tree;
    std::string_view rest = name;
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
      dir = &dir->dirs[std::string(rest.substr(0, slash))];
    dir->files.emplace_back(rest);
    table.emplace(name, File{name, bytes});
  }
};

// Function-local so the table is complete whenever it is first asked for.
const Embedded& embedded() {
  static const Embedded e = [] {
    Embedded e;
    e.add(generated::kBlankTerrainName, {generated::kBlankTerrain, generated::kBlankTerrainSize});
    return e;
  }();
  return e;
}

[[maybe_unused]] const bool filledAtStart = (embedded(), true);

}  // namespace

const std::map<std::string, File>& Table() { return embedded().table; }
const Dir& Tree() { return embedded().tree; }
std::size_t BlankTerrainRawSize() { return generated::kBlankTerrainRawSize; }

}  // namespace tileproxy::assets
