/*
 * Gives out a stretch of a file either through positioned reads, which move offset_ and left_
 * together, or as a descriptor and offset for the caller to send whole.
 */
#include "static/file_body.hpp"

#include <algorithm>
#include <new>

#include "http/spare_blocks.hpp"

namespace tileproxy::http {
namespace {
struct FileBodyBlocks;
using Spares = SpareBlocks<FileBodyBlocks, sizeof(FileBody), 1>;
}  // namespace

// The size test must match the one in delete, so that a block returns to the allocator it came
// from.
void* FileBody::operator new(size_t size) { return size == Spares::kSize ? Spares::Take() : ::operator new(size); }

void FileBody::operator delete(void* block, size_t size) {
  if (size == Spares::kSize) Spares::Give(block);
  else ::operator delete(block);
}

ssize_t FileBody::Read(char* buf, size_t len) {
  if (left_ == 0) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(len, left_));
  ssize_t n = file::PreadFull(fd_, buf, want, offset_);
  if (n > 0) {
    offset_ += static_cast<uint64_t>(n);
    left_ -= static_cast<uint64_t>(n);
  }
  // Zero or a negative result leaves the position untouched.
  return n;
}

bool FileBody::Span(FileSpan& span) const {
  // Only a body nothing has been read from yet is described whole.
  if (left_ != size_) return false;
  span.fd = fd_;
  span.offset = offset_;
  return true;
}

}  // namespace tileproxy::http
