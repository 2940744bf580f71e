// The upstream server counter shared by all requests: 0, 1, 2, 3, 0, ... one
// atomic step per upstream response. A URL build reads it once.
#pragma once
#include <atomic>

namespace tileproxy::provider {

extern std::atomic<int> serverIndex;

// n becomes n + 1, and 3 is followed by 0; concurrent advances each count once.
void updateServerIndex();

// Advances the counter when it leaves its scope, however that happens.
class ServerIndexAdvance {
 public:
  ServerIndexAdvance() = default;
  ServerIndexAdvance(const ServerIndexAdvance&) = delete;
  ServerIndexAdvance& operator=(const ServerIndexAdvance&) = delete;
  ~ServerIndexAdvance() { updateServerIndex(); }
};

}  // namespace tileproxy::provider
