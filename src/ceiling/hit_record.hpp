// The stored tiles each request thread has served, noted for the store's
// ceiling in a ring of the thread's own: a few plain stores per hit, no lock,
// no read-modify-write, no system call. The keeper drains every ring now and
// then; a thread that serves faster than that overwrites its oldest notes, so
// what the keeper sees is a sample of the hits, in which a tile served often
// is there all the same.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tileproxy::ceiling {

struct Hit {
  uint8_t source = 0, z = 0;
  int64_t x = 0, y = 0;
  uint64_t size = 0;  // below 2^48
};

class HitRing {
 public:
  static constexpr uint64_t kSlots = 2048;

  // The owning thread only.
  void Put(const Hit& h) {
    const uint64_t n = head_.load(std::memory_order_relaxed);
    Slot& s = slots_[n % kSlots];
    // A slot is a sequence lock: odd while it is written, so the keeper can
    // tell a note it read whole from one overwritten under it.
    s.seq.store(2 * n + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s.key.store(uint64_t{h.source} | uint64_t{h.z} << 8 | h.size << 16, std::memory_order_relaxed);
    s.x.store(static_cast<uint64_t>(h.x), std::memory_order_relaxed);
    s.y.store(static_cast<uint64_t>(h.y), std::memory_order_relaxed);
    s.seq.store(2 * n + 2, std::memory_order_release);
    head_.store(n + 1, std::memory_order_release);
  }

  // The keeper only: every note put since the last Take and still in the
  // ring, oldest first, each read whole.
  template <typename F>
  void Take(F&& f) {
    const uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t i = head - taken_ > kSlots ? head - kSlots : taken_;
    for (; i < head; ++i) {
      Slot& s = slots_[i % kSlots];
      const uint64_t seq = s.seq.load(std::memory_order_acquire);
      if (seq != 2 * i + 2) continue;  // overwritten meanwhile
      const uint64_t key = s.key.load(std::memory_order_relaxed);
      Hit h;
      h.x = static_cast<int64_t>(s.x.load(std::memory_order_relaxed));
      h.y = static_cast<int64_t>(s.y.load(std::memory_order_relaxed));
      std::atomic_thread_fence(std::memory_order_acquire);
      if (s.seq.load(std::memory_order_relaxed) != seq) continue;
      h.source = static_cast<uint8_t>(key);
      h.z = static_cast<uint8_t>(key >> 8);
      h.size = key >> 16;
      f(h);
    }
    taken_ = head;
  }

 private:
  struct alignas(32) Slot {
    std::atomic<uint64_t> seq{0}, key{0}, x{0}, y{0};
  };
  Slot slots_[kSlots];
  alignas(64) std::atomic<uint64_t> head_{0};  // notes put so far
  alignas(64) uint64_t taken_ = 0;             // notes taken so far (the keeper's)
};

namespace detail {
extern thread_local constinit HitRing* mine;
HitRing* makeMine();  // the calling thread's ring, made and listed on first use
}  // namespace detail

// Notes a hit in the calling thread's ring.
inline void NoteHit(const Hit& h) {
  HitRing* r = detail::mine;
  if (!r) [[unlikely]] r = detail::makeMine();
  r->Put(h);
}

// Every ring's new notes, for the keeper.
template <typename F>
void TakeHits(F&& f);

// The rings made so far (each lives as long as the process).
size_t Rings();
HitRing* Ring(size_t i);

template <typename F>
void TakeHits(F&& f) {
  for (size_t i = 0, n = Rings(); i < n; ++i) Ring(i)->Take(f);
}

}  // namespace tileproxy::ceiling
