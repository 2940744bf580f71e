#include "files/file_body.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace tileproxy::http {
namespace {

// The thread's spare block; given back to the allocator when the thread ends
// (a body dropped later than that, as the thread winds down, is freed at once).
struct Spare {
  void* block = nullptr;
  bool ended = false;
  ~Spare() {
    ::operator delete(block);
    block = nullptr;
    ended = true;
  }
};
thread_local Spare spare;

}  // namespace

void* FileBody::operator new(size_t size) {
  if (size == sizeof(FileBody) && spare.block) return std::exchange(spare.block, nullptr);
  return ::operator new(size);
}

void FileBody::operator delete(void* block, size_t size) {
  if (size == sizeof(FileBody) && !spare.block && !spare.ended) {
    spare.block = block;
    return;
  }
  ::operator delete(block);
}

ssize_t FileBody::Read(char* buf, size_t len) {
  if (left_ == 0) return 0;
  // A 100-byte stretch read with len 64 asks for 64, then 36.
  size_t want = static_cast<size_t>(std::min<uint64_t>(len, left_));
  // pread leaves the descriptor's own position alone, so bodies sharing a lent one don't disturb
  // each other.
  ssize_t n = file::PreadFull(fd_, buf, want, offset_);
  if (n > 0) {
    offset_ += static_cast<uint64_t>(n);
    left_ -= static_cast<uint64_t>(n);
  }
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
