// IP address settings: one IPv4 literal ("127.0.0.1") or IPv6 literal ("::1",
// without brackets or zone), never a name to look up. Unset leaves the
// caller's value; set, anything else gives an error text naming the setting.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::settings {

struct IPAddress {
  std::string text;  // as written
  bool v6 = false;
  // With a port, as a listen address takes it: "127.0.0.1:80", "[::1]:80".
  std::string WithPort(uint64_t port) const;
};

// text == nullptr: unset.
std::optional<std::string> ParseIPAddress(std::string_view name, const char* text, std::optional<IPAddress>& out);
std::optional<std::string> ReadIPAddress(std::string_view name, std::optional<IPAddress>& out);

}  // namespace tileproxy::settings
