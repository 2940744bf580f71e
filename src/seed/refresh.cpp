#include "seed/refresh.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tileproxy::seed {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// rename(2) that refuses to replace an existing name. File systems without
// RENAME_NOREPLACE get link(2) and unlink(2), which refuse the same way.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::error_code MoveAside(const std::string& tilePath, Aside& out) {
  static std::atomic<unsigned> sequence{0};
  size_t slash = tilePath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : tilePath.substr(0, slash);
  std::string name = slash == std::string::npos ? tilePath : tilePath.substr(slash + 1);
  // The server's own temporaries are ".<y>.png.tmp-<pid>-<n>"; this shares the
  // pattern, so the cleanups that remove stale temporaries take a leftover of
  // a seeder that was killed mid-refresh too.
  for (int attempt = 0; attempt < 16; ++attempt) {
    out.tilePath = tilePath;
    out.asidePath = dir + "/." + name + ".tmp-seed-" + std::to_string(::getpid()) + "-" +
                    std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
    if (renameNoReplace(tilePath, out.asidePath) == 0) return {};
    if (errno != EEXIST) return lastError();
  }
  return std::make_error_code(std::errc::file_exists);
}

void Discard(const Aside& a) { ::unlink(a.asidePath.c_str()); }

std::error_code Restore(const Aside& a) {
  if (renameNoReplace(a.asidePath, a.tilePath) == 0) return {};
  if (errno == EEXIST) {
    ::unlink(a.asidePath.c_str());
    return {};
  }
  return lastError();
}

}  // namespace tileproxy::seed
