// The command line of tileproxy-store: a subcommand and its options.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "seed/region_opt.hpp"

namespace tileproxy::storetool {

inline constexpr const char* kDefaultStore = "./tiles";

enum class Sub { Stats, Prune, Export, Import };

struct Command {
  enum Kind { Ok, Help, Error } kind = Ok;
  std::string message;  // for Error: the message line
  std::string usage;    // the listing of the subcommand (or of the program)

  Sub sub = Sub::Stats;
  std::string store = kDefaultStore;
  bool json = false;
  std::optional<std::chrono::seconds> ttl;  // stats: count the tiles stale under it
  std::chrono::seconds olderThan{0};
  std::string olderThanText;
  std::optional<std::string> source;
  std::optional<seed::BBox> box;
  std::optional<seed::ZoomRange> zoom;
  bool dryRun = false;
  std::string output;
  bool force = false;
  std::string input;
};

// args: the arguments after the program name.
Command ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace tileproxy::storetool
