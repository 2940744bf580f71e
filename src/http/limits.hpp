// How long a client may take and how many may be connected at once. Every
// limit is on unless its setting says otherwise, so that clients that connect
// and never send, send a byte a second, or never read what they asked for
// can't hold the server's descriptors for ever.
//
//   TILEPROXY_HEADER_TIMEOUT   seconds for a complete request head, from the
//                              connection's start or the first byte of a later
//                              request; also for a request body, and for a send
//                              that makes no progress (default 60; 0: no limit)
//   TILEPROXY_IDLE_TIMEOUT     seconds a keep-alive connection may wait for its
//                              next request after an answer (default 75; 0: none)
//   TILEPROXY_MAX_CONNECTIONS  open client connections at most (default: three
//                              quarters of the descriptor limit, the rest kept
//                              for tile and terrain files and upstream sockets)
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tileproxy::http {

struct ConnectionLimits {
  std::chrono::seconds header{60};  // zero: no limit
  std::chrono::seconds idle{75};    // zero: no limit
  uint64_t maxConnections = 0;      // zero: derived from the descriptor limit
  uint64_t heldFiles = 0;           // descriptors kept open between requests (hot files)
};

// Reads the three settings; an error text (for standard error) when one is malformed.
std::optional<std::string> LoadConnectionLimits(ConnectionLimits& out);

// The ceiling on open client connections for a descriptor limit: the setting
// when given, but never so high that no descriptor is left for the files and
// upstream sockets the requests themselves need. heldFiles descriptors that
// stay open between requests come out of what connections may use.
uint64_t ConnectionCeiling(uint64_t maxConnections, uint64_t descriptorLimit, uint64_t heldFiles = 0);

// The process's current descriptor limit.
uint64_t DescriptorLimit();

}  // namespace tileproxy::http
