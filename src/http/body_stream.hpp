// A response body produced after the handler chain has finished, in bounded
// chunks (a file range, a multipart set of ranges): never held whole in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace tileproxy::http {

// One stretch of an open file, for the kernel to send straight from it.
struct FileSpan {
  int fd = -1;
  uint64_t offset = 0;
};

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Total number of bytes the stream will produce.
  virtual uint64_t Size() const = 0;
  // Copies the next bytes into buf (at most len). Returns the count, 0 at the
  // end, or -errno when the source fails (the connection is then closed).
  virtual ssize_t Read(char* buf, size_t len) = 0;
  // When the whole body is Size() bytes of one file from an offset, says where;
  // the connection then sends it with sendfile(2) instead of Read.
  virtual bool Span(FileSpan& span) const {
    (void)span;
    return false;
  }
};

}  // namespace tileproxy::http
