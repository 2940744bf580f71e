// The cross-origin stage: adds the CORS response fields to requests whose
// "Origin" is foreign, and answers a foreign OPTIONS request itself as a
// preflight (204, no body, chain aborted). Both field sets are built once from
// the policy, so a request costs one lookup, two comparisons and a copy.
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http/context.hpp"

namespace tileproxy::http {

struct CorsConfig {
  std::vector<std::string> allowOrigins;  // "*" allows every origin
  std::vector<std::string> allowMethods;
  std::vector<std::string> allowHeaders;
  std::vector<std::string> exposeHeaders;
  bool allowCredentials = false;
  std::chrono::seconds maxAge{0};  // 0: no "Access-Control-Max-Age"
};

// The policy that lets web pages of any origin use this server's routes.
CorsConfig OpenCorsPolicy();

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The two field sets, normalised and joined: entries trimmed, lower-cased and
// deduplicated (first kept), then methods upper-cased and field names
// canonical, joined with ",".
struct CorsHeaders {
  bool allowAllOrigins = false;
  std::vector<std::string> origins;  // lower-cased, when not every origin is allowed
  HeaderFields normal;               // for foreign requests other than OPTIONS
  HeaderFields preflight;            // for foreign OPTIONS requests
};
CorsHeaders BuildCorsHeaders(const CorsConfig& config);

Stage CorsStage(const CorsConfig& config);

}  // namespace tileproxy::http
