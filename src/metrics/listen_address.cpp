/*
 * Reads the metrics address from the environment and splits it into an IP address and a port. A
 * returned string is the error, nullopt means success. The parser writes its result only after
 * both halves have passed, so a failure leaves the caller's value untouched.
 */
#include "metrics/listen_address.hpp"

#include <charconv>
#include <cstdlib>

namespace tileproxy::metrics {
namespace {

std::string malformed(std::string_view text) {
  return std::string(kMetricsAddrEnv) +
         " must be host:port with a numeric IPv4 or [IPv6] host and a port from 1 to 65535 "
         "(127.0.0.1:9464, [::1]:9464), not \"" +
         std::string(text) + "\"";
}

}  // namespace

std::optional<std::string> ParseListenAddress(std::string_view text, ListenAddress& out) {
  // The last colon, as an IPv6 host has its own: "[::1]:9464" gives "[::1]" and "9464".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return malformed(text);
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);

  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  // IPv6 needs its brackets (else "::1:9464" is ambiguous), IPv4 must go without.
  if (host.empty() || ec || address.is_v6() != bracketed) return malformed(text);

  // Wider than the port's uint16_t, so that 65536 is seen and refused instead of wrapping to 0.
  unsigned value = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Unsigned from_chars takes decimal digits only: no sign, no space, not empty.
  if (perr != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return malformed(text);
  }
  out.address = address;
  out.port = static_cast<uint16_t>(value);
  return std::nullopt;
}

std::optional<std::string> LoadListenAddress(std::optional<ListenAddress>& out) {
  out.reset();
  // getenv needs a terminated string, which a string_view does not promise.
  const char* text = std::getenv(std::string(kMetricsAddrEnv).c_str());
  if (!text) return std::nullopt;
  ListenAddress at;
  if (auto err = ParseListenAddress(text, at)) return err;
  out = at;
  return std::nullopt;
}

}  // namespace tileproxy::metrics
