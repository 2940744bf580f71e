#include "console/console.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace tileproxy::console {
namespace {

std::mutex& lockFor(int fd) {
  static std::mutex out, err, other;
  return fd == 1 ? out : fd == 2 ? err : other;
}

}  // namespace

int Write(int fd, std::string_view text) {
  std::lock_guard<std::mutex> guard(lockFor(fd));
  // One write(2) in the normal case; a short write (a full pipe, a signal)
  // continues with the rest so a line is never lost half-way.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int Out(std::string_view text) { return Write(1, text); }
int Err(std::string_view text) { return Write(2, text); }

}  // namespace tileproxy::console
