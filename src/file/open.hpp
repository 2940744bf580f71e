// Owned file descriptors, and opening a file for reading the way every server
// path does: never blocking on a FIFO or a device, status read from the open
// descriptor, and only the kinds of file a caller asks for counted as found.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

namespace tileproxy::file {

// A descriptor closed when its owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A descriptor lent by a table that keeps files open: it stays open at least
// as long as this is held.
using SharedFd = std::shared_ptr<const Fd>;

struct Opened {
  Fd fd;
  struct stat st {};
  int error = 0;  // errno of the failure; 0 when the file is open
  SharedFd lent;  // instead of fd, when the file was lent

  int Descriptor() const { return fd ? fd.get() : lent ? lent->get() : -1; }
};

// Opens path (relative to dirfd, or AT_FDCWD) read-only. A regular file is
// found; a directory only when allowDirectory (else EISDIR); anything else
// (FIFO, device, socket) fails with ENOENT, as if it were not there. A file
// another client of a shared file system replaced a moment ago (ESTALE) is
// looked up afresh once.
Opened OpenForReading(int dirfd, const char* path, bool allowDirectory);

// pread until len bytes or the end of the file. Returns the count, or -errno
// when the first read fails (a later failure returns what was read).
ssize_t PreadFull(int fd, char* buf, size_t len, uint64_t offset);

}  // namespace tileproxy::file
