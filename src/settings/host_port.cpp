/*
 * Checks the text by hand, character by character, without looking up the host or changing
 * anything. Both host forms only cut out the port, and one shared block at the end checks it.
 */
#include "settings/host_port.hpp"

namespace tileproxy::settings {
namespace {

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

bool IsHostPort(std::string_view s, bool portRequired) {
  std::string_view host = s, port;
  bool hasPort = false;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    // For "[::1]:80" close is 4, so "::1" is checked here and rest becomes ":80".
    for (char c : s.substr(1, close - 1))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return false;
    host = s.substr(0, close + 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    // Splits at the first colon, so an unbracketed IPv6 address fails: "fe80::1" leaves ":1" as
    // its port.
    size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
      if (!isHostChar(c)) return false;
  }
  if (!hasPort) return !portRequired;
  // Five digits at most keep value under 100000, so it can't overflow.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace tileproxy::settings
