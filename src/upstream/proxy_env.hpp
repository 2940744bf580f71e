// The usual proxy variables, read the way command-line HTTP clients read them:
// HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs, NO_PROXY for the
// exceptions, the upper-case name first and the lower-case one as fallback.
#pragma once
#include <string>
#include <string_view>

namespace tileproxy::upstream {

struct ProxyEnv {
  std::string https;    // proxy URL for https targets, "" for none
  std::string http;     // proxy URL for http targets, "" for none
  std::string noProxy;  // comma-separated hosts/domains that go direct

  // The proxy for a target URL of this scheme ("" when it goes direct).
  const std::string& ForScheme(std::string_view scheme) const { return scheme == "https" ? https : http; }
};

// Reads the variables from the environment now.
ProxyEnv ReadProxyEnv();
// The values as read once, on first use, for the life of the process.
const ProxyEnv& ProcessProxyEnv();

}  // namespace tileproxy::upstream
