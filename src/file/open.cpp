/*
 * Opens files for reading and reads them at given offsets, reporting failures as errno values. An
 * open ends either with a live descriptor and its status, or with an error and the descriptor
 * closed.
 */
#include "file/open.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tileproxy::file {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far; on a self-move that would be the very one to keep, hence
    // the check.
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Opened OpenForReading(int dirfd, const char* path, bool allowDirectory) {
  Opened o;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  o.fd = Fd(::openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!o.fd) {
    o.error = errno;
    return o;
  }
  if (::fstat(o.fd.get(), &o.st) != 0) {
    o.error = errno;
    o.fd.reset();
    return o;
  }
  if (S_ISDIR(o.st.st_mode) && !allowDirectory) {
    o.error = EISDIR;  // what reading it would say
    o.fd.reset();
  } else if (!S_ISREG(o.st.st_mode) && !S_ISDIR(o.st.st_mode)) {
    o.error = ENOENT;
    o.fd.reset();
  }
  return o;
}

ssize_t PreadFull(int fd, char* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // With 100 of 300 bytes read, a failure returns 100 and its errno is not passed on.
      return got > 0 ? static_cast<ssize_t>(got) : -errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace tileproxy::file
