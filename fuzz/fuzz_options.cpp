// libFuzzer target: the command line as the entry defines it (-port,
// -log-level, -cache-limit) through the parser's non-exiting entry point, and
// the byte-size reader on its own. Arguments are separated by NUL bytes.
// Parsing must end in success, help or a message, and leave each value valid.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flag_set.hpp"
#include "options/byte_size.hpp"
#include "options/limit_opt.hpp"
#include "options/log_opt.hpp"

using namespace tileproxy;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  flags::FlagSet flagSet("tileproxy");
  uint64_t* port = flagSet.Uint64("port", 21133, "the port on which the server listens");
  options::LogOpt logging = options::NewLogOpt();
  flagSet.Var(logging, "log-level", "level at which logging occurs. One of crit, err, notice, debug");
  options::LimitOpt limit = options::NewLimitOpt();
  flagSet.Var(limit, "cache-limit", "the memory size in bytes beyond which resources are not cached");
  auto outcome = flagSet.ParseArgs(args);
  if (outcome.kind == flags::FlagSet::Outcome::Error) check(!outcome.message.empty());
  check(flagSet.Args().size() <= args.size());
  std::string level = logging.String();
  check(level == "crit" || level == "err" || level == "notice" || level == "debug");
  (void)*port;
  check(!limit.String().empty());
  check(!flagSet.Usage().empty());

  auto [bytes, err] = options::ParseByteSize(input);
  if (!err) {
    // A huge number times its unit may overflow to infinity; it is still a size.
    check(bytes.value >= 0 && !std::isnan(bytes.value));
    check(!bytes.String().empty());
  } else {
    check(!err->empty());
  }
  return 0;
}
