// Blocks of one size kept per thread for the next taker, for what is made and
// dropped on one thread at a high rate (a file body per answer, a read buffer
// per connection that wakes up): no round trip to the allocator. A block given
// back while its thread ends, after the thread's spares are gone, is freed.
#pragma once
#include <cstddef>
#include <new>

namespace tileproxy::http {

template <typename Tag, size_t Size, size_t Kept>
class SpareBlocks {
 public:
  static constexpr size_t kSize = Size;
  static void* Take() {
    Store& s = store();
    return s.count > 0 ? s.blocks[--s.count] : ::operator new(Size);
  }
  static void Give(void* block) {
    Store& s = store();
    if (!s.ended && s.count < Kept) s.blocks[s.count++] = block;
    else ::operator delete(block);
  }

 private:
  struct Store {
    void* blocks[Kept];
    size_t count = 0;
    bool ended = false;
    ~Store() {
      while (count > 0) ::operator delete(blocks[--count]);
      ended = true;
    }
  };
  static Store& store() {
    thread_local Store s;
    return s;
  }
};

}  // namespace tileproxy::http
