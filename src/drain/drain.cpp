#include "drain/drain.hpp"

namespace tileproxy::drain {

Part::Part(Drain& drain, std::function<void()> stop, std::function<bool()> busy)
    : drain_(drain), stop_(std::move(stop)), busy_(std::move(busy)) {
  std::lock_guard<std::mutex> lock(drain_.mu_);
  next_ = drain_.parts_;
  drain_.parts_ = this;
}

Part::~Part() {
  std::lock_guard<std::mutex> lock(drain_.mu_);
  for (Part** at = &drain_.parts_; *at; at = &(*at)->next_) {
    if (*at == this) {
      *at = next_;
      break;
    }
  }
}

void Drain::Begin() {
  std::lock_guard<std::mutex> lock(mu_);  // a part being destroyed waits for its stop to return
  if (draining_.exchange(true)) return;
  for (Part* p = parts_; p; p = p->next_) p->stop_();
}

bool Drain::Busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Part* p = parts_; p; p = p->next_)
    if (p->busy_()) return true;
  return false;
}

}  // namespace tileproxy::drain
