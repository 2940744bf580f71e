// TILEPROXY_METRICS_ADDR: where the metrics listener binds, "host:port" with a
// numeric host ("127.0.0.1:9464", "0.0.0.0:9464", "[::1]:9464", "[::]:9464")
// and a port from 1 to 65535. Names are not looked up: the address bound is
// exactly the one written, never whatever a resolver says today.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/asio.hpp"

namespace tileproxy::metrics {

inline constexpr std::string_view kMetricsAddrEnv = "TILEPROXY_METRICS_ADDR";

struct ListenAddress {
  asio::ip::address address;
  uint16_t port = 0;
};

// The error text (naming the setting and the value) when text is not such an address.
std::optional<std::string> ParseListenAddress(std::string_view text, ListenAddress& out);

// Reads the setting: unset leaves out empty; set, it must parse (an empty value does not).
std::optional<std::string> LoadListenAddress(std::optional<ListenAddress>& out);

}  // namespace tileproxy::metrics
