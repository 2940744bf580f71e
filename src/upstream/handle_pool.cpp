#include "upstream/handle_pool.hpp"

namespace tileproxy::upstream {

HandlePool::~HandlePool() {
  for (CURL* e : idle_) curl_easy_cleanup(e);
}

CURL* HandlePool::Take() {
  if (idle_.empty()) return curl_easy_init();
  CURL* e = idle_.back();
  idle_.pop_back();
  return e;
}

void HandlePool::Give(CURL* easy) {
  if (!easy) return;
  if (idle_.size() >= keep_) {
    curl_easy_cleanup(easy);
    return;
  }
  // Reset here rather than on the next Take: an idle handle then points at
  // nothing of the transfer that has just been freed (its buffers, callbacks).
  curl_easy_reset(easy);
  idle_.push_back(easy);
}

}  // namespace tileproxy::upstream
