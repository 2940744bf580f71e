/*
 * Reads the client timeouts and connection cap from settings, and works out from the descriptor
 * limit how many connections may be open.
 */
#include "http/limits.hpp"

#include <algorithm>
#include <sys/resource.h>

#include "settings/env_number.hpp"

namespace tileproxy::http {
namespace {

constexpr uint64_t kMaxSeconds = 7 * 24 * 3600;
// Descriptors always kept back for what requests open themselves.
constexpr uint64_t kMinReserve = 64;

}  // namespace

std::optional<std::string> LoadConnectionLimits(ConnectionLimits& out) {
  // Both timeouts go through locals, so an error in any setting leaves them unchanged in out.
  uint64_t header = static_cast<uint64_t>(out.header.count());
  uint64_t idle = static_cast<uint64_t>(out.idle.count());
  if (auto err = settings::ReadWholeNumber("TILEPROXY_HEADER_TIMEOUT", 0, kMaxSeconds, "seconds", header)) return err;
  if (auto err = settings::ReadWholeNumber("TILEPROXY_IDLE_TIMEOUT", 0, kMaxSeconds, "seconds", idle)) return err;
  if (auto err = settings::ReadWholeNumber("TILEPROXY_MAX_CONNECTIONS", 1, uint64_t{1} << 32, "connections",
                                           out.maxConnections)) {
    return err;
  }
  out.header = std::chrono::seconds(header);
  out.idle = std::chrono::seconds(idle);
  return std::nullopt;
}

uint64_t ConnectionCeiling(uint64_t maxConnections, uint64_t descriptorLimit, uint64_t heldFiles) {
  // Keeps back 64 descriptors, or half when the limit is 128 or less: 1024 leaves 960, 100 leaves
  // 50.
  uint64_t usable = descriptorLimit > 2 * kMinReserve ? descriptorLimit - kMinReserve : descriptorLimit / 2;
  usable = usable > heldFiles ? usable - heldFiles : 0;
  // Without a setting, 1024 gives 768, but 660 when 300 files are held.
  uint64_t derived = std::min(usable, std::max<uint64_t>(descriptorLimit / 4 * 3, 1));
  uint64_t ceiling = maxConnections > 0 ? std::min(maxConnections, usable) : derived;
  // At least one connection, even when held files use up everything.
  return std::max<uint64_t>(ceiling, 1);
}

uint64_t DescriptorLimit() {
  struct rlimit files {};
  // An unlimited or unreadable limit counts as 1048576.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return uint64_t{1} << 20;
  return static_cast<uint64_t>(files.rlim_cur);
}

}  // namespace tileproxy::http
