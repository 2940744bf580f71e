#include "provider/store_report.hpp"

#include <chrono>
#include <string>

#include "console/console.hpp"
#include "health/health.hpp"
#include "health/line_limit.hpp"
#include "metrics/counters.hpp"
#include "text/ascii.hpp"

namespace tileproxy::provider {
namespace {

using metrics::WriteFailure;

health::LineLimit& lines() {
  static health::LineLimit* limit = new health::LineLimit(std::chrono::minutes(1));  // lives through exit
  return *limit;
}

// ReportStore calls this just for real debris, so None falling through to Other is there to
// complete the switch.
WriteFailure reasonOf(storage::Debris debris) {
  switch (debris) {
    case storage::Debris::Empty: return WriteFailure::DebrisEmpty;
    case storage::Debris::Unreadable: return WriteFailure::DebrisUnreadable;
    case storage::Debris::NotRegular: return WriteFailure::DebrisNotRegular;
    case storage::Debris::DanglingSymlink: return WriteFailure::DebrisDanglingSymlink;
    case storage::Debris::Directory: return WriteFailure::DebrisDirectory;
    case storage::Debris::None: break;
  }
  return WriteFailure::Other;
}

// These phrases begin a sentence that ReportStore finishes: "an empty file at the tile's name,
// replaced by the fetched tile".
const char* describe(storage::Debris debris) {
  switch (debris) {
    case storage::Debris::Empty: return "an empty file";
    case storage::Debris::Unreadable: return "a file this server may not read";
    case storage::Debris::NotRegular: return "no regular file (a FIFO, socket or device, or a link to one or to a directory)";
    case storage::Debris::DanglingSymlink: return "a symbolic link to nothing";
    case storage::Debris::Directory: return "a directory";
    case storage::Debris::None: break;
  }
  return "nothing";
}

// Counted by reason, and the store unhealthy until a write succeeds.
void counted(std::string_view provider, WriteFailure reason, health::Clock::time_point now) {
  metrics::StoreWriteFailed(provider, reason);
  health::Process().StoreWriteFailed(metrics::WriteFailureName(reason).data(), now);  // the names are literals
}

void failed(std::string_view provider, WriteFailure reason, const std::string& path, const std::string& what) {
  auto now = health::Clock::now();
  counted(provider, reason, now);
  std::string_view name = metrics::WriteFailureName(reason);
  uint64_t count = lines().Note(static_cast<size_t>(reason), now);
  if (count == 0) return;
  console::Err("store: " + std::string(name) + ": " + path + ": " + what + " (" + std::to_string(count) +
               (count == 1 ? " failure" : " failures") + " of this reason since the last such line)\n");
}

// The line limit's slots: the write failures', then the read failures'.
size_t readSlot(metrics::ReadFailure reason) { return metrics::kWriteFailures + static_cast<size_t>(reason); }
static_assert(metrics::kWriteFailures + metrics::kReadFailures <= health::LineLimit::kReasons);

}  // namespace

// The C library's texts start with a capital; ours are lower-case phrases.
std::string ErrorPhrase(std::error_code error) {
  return text::LowerFirst(error.message());
}

void ReportStoreRead(int64_t x, int64_t y, int64_t z, std::string_view provider, std::error_code failure) {
  metrics::ReadFailure reason = metrics::ReadFailureOf(failure);
  metrics::StoreReadFailed(provider, reason);
  auto now = health::Clock::now();
  std::string_view name = metrics::ReadFailureName(reason);
  health::Process().StoreReadFailed(name.data(), now);  // the names are literals
  uint64_t count = lines().Note(readSlot(reason), now);
  if (count == 0) return;
  console::Err("store: read_" + std::string(name) + ": " + storage::TilePath(x, y, z, provider) +
               ": tile not read, answered 503: " + ErrorPhrase(failure) + " (" + std::to_string(count) +
               (count == 1 ? " failure" : " failures") + " of this reason since the last such line)\n");
}

void ReportStoreWrite(std::string_view provider, std::error_code failure) {
  if (!failure) {
    health::Process().StoreWriteSucceeded();
    return;
  }
  counted(provider, metrics::WriteFailureOf(failure), health::Clock::now());
}

void ReportStore(int64_t x, int64_t y, int64_t z, std::string_view provider, bool stored, std::error_code failure,
                 storage::Debris debris) {
  if (stored && debris == storage::Debris::None) {
    health::Process().StoreWriteSucceeded();
    return;
  }
  std::string path = storage::TilePath(x, y, z, provider);
  if (debris != storage::Debris::None) {
    std::string what = std::string(describe(debris)) + " at the tile's name, ";
    what += debris == storage::Debris::Directory ? "left there: tile not kept"
            : stored                             ? "replaced by the fetched tile"
                                                 : "not replaced";
    failed(provider, reasonOf(debris), path, what);
    if (debris == storage::Debris::Directory) return;
  }
  if (stored) {
    health::Process().StoreWriteSucceeded();
    return;
  }
  failed(provider, metrics::WriteFailureOf(failure), path, "tile not kept: " + ErrorPhrase(failure));
}

}  // namespace tileproxy::provider
