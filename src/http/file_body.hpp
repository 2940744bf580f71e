// A body that is one stretch of an open file: sent by the kernel from the file
// (sendfile), or read in chunks where that is not possible.
#pragma once
#include <cstdint>
#include <utility>

#include "file/open.hpp"
#include "http/body_stream.hpp"

namespace tileproxy::http {

class FileBody final : public BodyStream {
 public:
  FileBody(file::Fd fd, uint64_t offset, uint64_t length)
      : fd_(std::move(fd)), offset_(offset), left_(length), size_(length) {}
  uint64_t Size() const override { return size_; }
  ssize_t Read(char* buf, size_t len) override;
  bool Span(FileSpan& span) const override;

 private:
  file::Fd fd_;
  uint64_t offset_, left_, size_;
};

}  // namespace tileproxy::http
