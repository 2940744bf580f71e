#include "provider/socks5_proxy.hpp"

#include <cstdlib>

#include "settings/host_port.hpp"

namespace tileproxy::provider {
namespace {

std::string& proxy() {
  static std::string p(kDefaultSocks5Proxy);
  return p;
}

}  // namespace

std::optional<std::string> ApplySocks5Proxy(const char* text) {
  if (!text) {
    proxy() = kDefaultSocks5Proxy;
    return std::nullopt;
  }
  std::string_view t(text);
  if (t != "none" && !settings::IsHostPort(t, true))
    // The value is not repeated: a mistaken one may hold a password.
    return std::string(kSocks5ProxyEnv) + " must be host:port (a host name, an IPv4 address or a bracketed IPv6 " +
           "address, and a port from 1 to 65535) or none";
  proxy() = t == "none" ? std::string() : std::string(t);
  return std::nullopt;
}

std::optional<std::string> LoadSocks5Proxy() { return ApplySocks5Proxy(std::getenv(std::string(kSocks5ProxyEnv).c_str())); }

const std::string& Socks5Proxy() { return proxy(); }

}  // namespace tileproxy::provider
