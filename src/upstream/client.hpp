// The upstream HTTP client. Every fetch runs on a libcurl multi handle driven
// by a dedicated thread (a small fixed set of them), over a fresh connection
// that is closed after the response, or, when the reuse policy keeps
// connections (upstream/reuse.hpp), over a connection kept for its host; its
// completion resumes the caller on the caller's own executor, so no I/O thread
// ever waits on the network.
//
//   upstream::Result r = co_await upstream::Fetch(std::move(request));
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/asio.hpp"
#include "http/wake.hpp"

namespace tileproxy::upstream {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;              // absolute URL, http or https
  std::vector<Header> headers;  // sent exactly as built, each name in its own case
  // "127.0.0.1:1080": through this SOCKS5 proxy, which resolves the host name.
  // Empty: the proxy variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY) decide.
  std::string socks5;
  // Asked for by the client itself when headers hold no Accept-Encoding. A body
  // that arrives with a content coding is decoded either way.
  std::string acceptEncoding = "gzip";
  // A fresh connection, closed after the response, with a close token on the
  // wire. Cleared: the connection may be a kept one and is kept afterwards, as
  // far as the reuse policy keeps any (with policy off, only the token goes).
  bool closeAfterResponse = true;
  std::chrono::milliseconds connectLimit{0};  // name lookup and TCP connect; 0: libcurl's own
  std::chrono::milliseconds tlsLimit{0};      // TLS handshake once connected; 0: none besides the total
  std::chrono::milliseconds totalLimit{60000};  // the whole fetch, body included
  size_t bodyLimit = size_t{64} << 20;  // a larger body is a body-read failure
  bool bodyOnlyFor200 = false;          // a final status other than 200 ends the fetch at its head
};

struct Result {
  // 0: no final response arrived (a transport error, described by error).
  int status = 0;
  // With status 0 the transport error; with a status, why the body could not be read.
  std::string error;
  // The final response's fields, one "name:value\n" line each (both trimmed),
  // in the order received: one block, not a string pair per field.
  std::string fields;
  std::string body;  // decoded when it came with a content coding

  // How the fetch reached its source: connections it opened, requests it sent
  // over a connection kept from before, and whether it was sent once more on a
  // fresh connection after a kept one died before any byte of an answer.
  unsigned connectionsOpened = 0;
  unsigned connectionsReused = 0;
  bool retried = false;

  bool TransportError() const { return status == 0; }
  bool BodyFailed() const { return status != 0 && !error.empty(); }
  // First value of a header of the final response (any case), "" when absent.
  std::string_view HeaderValue(std::string_view name) const;
};

namespace detail {

// The fetch's waiter, resumed once from the fetch thread with its Result.
void StartFetch(Request request, std::unique_ptr<http::Wake<Result>> done);

}  // namespace detail

// Starts a fetch; the token decides how its Result is delivered (an awaitable by default).
template <typename Token = const asio::use_awaitable_t<>&>
auto Fetch(Request request, Token&& token = asio::use_awaitable) {
  return asio::async_initiate<Token, void(Result)>(
      [](auto handler, Request req) {
        detail::StartFetch(std::move(req), http::MakeWake<Result>(std::move(handler)));
      },
      token, std::move(request));
}

}  // namespace tileproxy::upstream
