/*
 * Steps the shared counter by compare-and-swap: a failed exchange reloads n, so next is worked out
 * afresh.
 */
#include "provider/server_index.hpp"

namespace tileproxy::provider {

std::atomic<int> serverIndex{0};

void updateServerIndex() {
  int n = serverIndex.load(std::memory_order_relaxed);
  int next;
  do {
    next = n + 1 > 3 ? 0 : n + 1;
  } while (!serverIndex.compare_exchange_weak(n, next, std::memory_order_relaxed));
}

}  // namespace tileproxy::provider
