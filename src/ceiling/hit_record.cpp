#include "ceiling/hit_record.hpp"

#include <deque>
#include <mutex>

namespace tileproxy::ceiling {
namespace {

struct RingList {
  std::mutex lock;  // taken once per thread, when its ring is made, and by the keeper to count them
  std::deque<std::unique_ptr<HitRing>> all;
};

RingList& rings() {
  static auto* r = new RingList;  // never destroyed: threads may serve during exit
  return *r;
}

}  // namespace

namespace detail {

thread_local constinit HitRing* mine = nullptr;

HitRing* makeMine() {
  auto fresh = std::make_unique<HitRing>();
  RingList& r = rings();
  std::lock_guard guard(r.lock);
  mine = fresh.get();
  r.all.push_back(std::move(fresh));
  return mine;
}

}  // namespace detail

size_t Rings() {
  RingList& r = rings();
  std::lock_guard guard(r.lock);
  return r.all.size();
}

HitRing* Ring(size_t i) {
  RingList& r = rings();
  std::lock_guard guard(r.lock);
  return r.all[i].get();
}

}  // namespace tileproxy::ceiling
