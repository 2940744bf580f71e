// TILEPROXY_SOCKS5_PROXY: the SOCKS5 proxy of the OpenStreetMap and Google
// sources, as host:port (unset: 127.0.0.1:1080), or "none" to reach them as
// the other sources are reached (directly, or as the proxy variables say).
// Read once at start.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::provider {

inline constexpr std::string_view kSocks5ProxyEnv = "TILEPROXY_SOCKS5_PROXY";
inline constexpr std::string_view kDefaultSocks5Proxy = "127.0.0.1:1080";

// text == nullptr: unset. The error names the setting, not the value (a
// mistaken one may hold a password).
std::optional<std::string> ApplySocks5Proxy(const char* text);
std::optional<std::string> LoadSocks5Proxy();

// host:port of the proxy; "" for none.
const std::string& Socks5Proxy();

}  // namespace tileproxy::provider
