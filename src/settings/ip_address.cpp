#include "settings/ip_address.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>

namespace tileproxy::settings {

std::string IPAddress::WithPort(uint64_t port) const {
  return (v6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

std::optional<std::string> ParseIPAddress(std::string_view name, const char* text, std::optional<IPAddress>& out) {
  if (!text) return std::nullopt;
  std::string t(text);
  in6_addr bytes;
  // inet_pton takes exactly the literals: dotted quads of four decimal parts,
  // and RFC 4291's IPv6 forms; no names, no brackets, no spaces.
  bool v4 = ::inet_pton(AF_INET, t.c_str(), &bytes) == 1;
  bool v6 = !v4 && ::inet_pton(AF_INET6, t.c_str(), &bytes) == 1;
  if (!v4 && !v6)
    return std::string(name) + " must be an IPv4 or IPv6 address (127.0.0.1, ::1), not \"" + t + "\"";
  out = IPAddress{t, v6};
  return std::nullopt;
}

std::optional<std::string> ReadIPAddress(std::string_view name, std::optional<IPAddress>& out) {
  return ParseIPAddress(name, std::getenv(std::string(name).c_str()), out);
}

}  // namespace tileproxy::settings
