// A body that is one stretch of an open file: sent by the kernel from the file
// (sendfile), or read in chunks where that is not possible.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include "file/open.hpp"
#include "http/body_stream.hpp"

namespace tileproxy::http {

class FileBody final : public BodyStream {
 public:
  FileBody(file::Fd fd, uint64_t offset, uint64_t length)
      : own_(std::move(fd)), fd_(own_.get()), offset_(offset), left_(length), size_(length) {}
  // A descriptor lent by the hot-file table, kept open until the body is sent.
  FileBody(file::SharedFd lent, uint64_t offset, uint64_t length)
      : lent_(std::move(lent)), fd_(lent_->get()), offset_(offset), left_(length), size_(length) {}
  // Whichever of the two the file was opened as.
  FileBody(file::Opened opened, uint64_t offset, uint64_t length)
      : own_(std::move(opened.fd)), lent_(std::move(opened.lent)), fd_(own_ ? own_.get() : lent_ ? lent_->get() : -1),
        offset_(offset), left_(length), size_(length) {}
  // One file body per answer, made and dropped on the same thread: each thread
  // keeps one spare block for the next, sparing the allocator its round trip.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size);

  uint64_t Size() const override { return size_; }
  ssize_t Read(char* buf, size_t len) override;
  bool Span(FileSpan& span) const override;

 private:
  file::Fd own_;
  file::SharedFd lent_;
  int fd_;
  uint64_t offset_, left_, size_;
};

}  // namespace tileproxy::http
