#include "ceiling/shared_total.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace tileproxy::ceiling {
namespace {

// The number in decimal, padded to one width so a write always covers the
// last one whole: "00000000012345678901\n".
constexpr size_t kWidth = 20;

bool setLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

}  // namespace

bool SharedTotal::Lock() {
  if (!fd_) fd_ = file::Fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd_) return true;
  if (setLock(fd_.get(), F_WRLCK)) return true;
  // Held elsewhere; a file system without locks leaves each instance to itself.
  return errno != EACCES && errno != EAGAIN;
}

void SharedTotal::Unlock() {
  if (fd_) setLock(fd_.get(), F_UNLCK);
}

std::optional<uint64_t> SharedTotal::Read() {
  if (!fd_) return own_;
  char buf[kWidth + 1];
  ssize_t n = ::pread(fd_.get(), buf, sizeof buf, 0);
  uint64_t v = 0;
  if (n <= 0) return std::nullopt;
  auto [end, ec] = std::from_chars(buf, buf + n, v);
  if (ec != std::errc() || end == buf) return std::nullopt;
  return v;
}

void SharedTotal::Write(uint64_t bytes) {
  own_ = bytes;
  if (!fd_) return;
  char buf[kWidth + 1];
  char* digits = std::to_chars(buf, buf + kWidth, bytes).ptr;
  const size_t len = static_cast<size_t>(digits - buf);
  std::copy_backward(buf, digits, buf + kWidth);
  std::fill(buf, buf + kWidth - len, '0');
  buf[kWidth] = '\n';
  // A write that fails (a full disk) leaves the file's last total; the next one puts it right.
  ssize_t written = ::pwrite(fd_.get(), buf, sizeof buf, 0);
  (void)written;
}

}  // namespace tileproxy::ceiling
