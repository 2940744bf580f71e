#include "hot/hot_files.hpp"

#include <fcntl.h>
#include <memory>
#include <time.h>

#include "hot/table.hpp"

namespace tileproxy::hot {
namespace {

std::unique_ptr<Table> table;  // set before serving, only read afterwards

// A coarse clock is plenty for a once-a-second check, and costs no system call.
int64_t nowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The table's hold on the file becomes the request's (moved: no count taken and dropped).
file::Opened lend(Handle&& h) {
  file::Opened o;
  o.st = h->st;
  const file::Fd* fd = &h->fd;
  o.lent = file::SharedFd(std::move(h), fd);
  return o;
}

}  // namespace

void Enable(uint64_t files) {
  table = files > 0 ? std::make_unique<Table>(static_cast<size_t>(files)) : nullptr;
  if (table) StartLeases();
}

bool Enabled() { return table != nullptr; }

file::Opened OpenForReading(const char* path, size_t length, bool allowDirectory) {
  if (!table) return file::OpenForReading(AT_FDCWD, path, allowDirectory);
  std::string_view key(path, length);
  const int64_t now = nowMs();
  if (Handle h = table->Find(key, now)) return lend(std::move(h));
  file::Opened o = file::OpenForReading(AT_FDCWD, path, allowDirectory);
  if (o.error != 0 || !S_ISREG(o.st.st_mode) || o.st.st_size <= 0) return o;
  return lend(table->Keep(key, std::move(o.fd), o.st, now));
}

}  // namespace tileproxy::hot
