// The seeder's command line: its options, the checks across them, and the usage
// listing. Conventions and messages are the option parser's; a bad command line
// is a message line (then the usage listing), for the caller to print.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "seed/region_opt.hpp"

namespace tileproxy::seed {

constexpr const char* kDefaultServer = "http://127.0.0.1:21133";
constexpr const char* kDefaultStore = "./tiles";
// More tiles than this need -yes: a few zoom levels more can mean millions.
constexpr uint64_t kTileLimit = 10000;
constexpr uint64_t kMaxConcurrency = 64;
constexpr uint64_t kMaxRetries = 10;

struct Config {
  std::string server;  // without a final slash
  std::string source;
  std::optional<BBox> box;
  std::optional<ZoomRange> zoom;
  std::string tilesPath;  // set instead of box and zoom
  unsigned concurrency = 4;
  double rate = 0;  // 0: no limit
  unsigned retries = 3;
  bool yes = false;
  bool dryRun = false;
  std::string store = kDefaultStore;  // "": don't look at the store
  bool storeGiven = false;            // -store on the command line
  std::chrono::milliseconds timeout{90000};
  std::optional<std::chrono::seconds> refresh;  // refresh tiles older than this
  std::string refreshText;                      // as given
};

struct CommandLine {
  enum Kind { Ok, Help, Error } kind = Ok;
  std::string message;  // for Error: the message line, without line feed
  std::string usage;    // the whole usage listing
  Config config;
};

// args: argv[1..]. program: as invoked, for the listing.
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace tileproxy::seed
