/*
 * Copies the proxy variables from the environment into owned strings, afresh or once per process.
 */
#include "upstream/proxy_env.hpp"

#include <cstdlib>

namespace tileproxy::upstream {
namespace {

std::string either(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // An upper-case variable that is set but empty also falls through to the lower-case one.
  if (!v || !*v) v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

}  // namespace

ProxyEnv ReadProxyEnv() {
  ProxyEnv env;
  env.https = either("HTTPS_PROXY", "https_proxy");
  env.http = either("HTTP_PROXY", "http_proxy");
  env.noProxy = either("NO_PROXY", "no_proxy");
  return env;
}

const ProxyEnv& ProcessProxyEnv() {
  static const ProxyEnv env = ReadProxyEnv();
  return env;
}

}  // namespace tileproxy::upstream
