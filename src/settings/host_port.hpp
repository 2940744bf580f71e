// The text form of a host with a port, as settings name another machine: a
// host name, an IPv4 address or a bracketed IPv6 address, then ":" and a port
// from 1 to 65535. Nothing else rides along (no scheme, user, path or escape),
// so the value can go into a URL as it is.
#pragma once
#include <string_view>

namespace tileproxy::settings {

// portRequired false also takes the host alone.
bool IsHostPort(std::string_view text, bool portRequired);

}  // namespace tileproxy::settings
