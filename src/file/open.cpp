#include "file/open.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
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

namespace {

int openForReading(int dirfd, const char* path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  return ::openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// A shared file system (GlusterFS) answers ESTALE for a while after another
// client has replaced a file by rename(2); reading the file's directory
// brings its entries up to date, and the next open finds the new file.
void refreshDirectoryOf(int dirfd, const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
  Fd d(::openat(dirfd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return;
  alignas(8) char buf[16384];
  while (::syscall(SYS_getdents64, d.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace

Opened OpenForReading(int dirfd, const char* path, bool allowDirectory) {
  Opened o;
  o.fd = Fd(openForReading(dirfd, path));
  if (!o.fd && errno == ESTALE) {
    refreshDirectoryOf(dirfd, path);
    o.fd = Fd(openForReading(dirfd, path));
  }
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
