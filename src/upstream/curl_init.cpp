#include "upstream/curl_init.hpp"

#include <curl/curl.h>

namespace tileproxy::upstream {

void EnsureCurlInitialised() {
  // Never cleaned up: the fetch thread lives as long as the process.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace tileproxy::upstream
