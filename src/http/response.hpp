// The response state of one request, and the status rule, enforced here only:
// a positive status different from the pending one replaces it; once the header
// is committed (the first body byte, or an explicit commit) the client keeps the
// committed status while later changes only show in the request log.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_stream.hpp"
#include "http/header_map.hpp"

namespace tileproxy::http {

struct ErrorEntry {
  std::string text;
  std::optional<std::string> meta;
};

struct ResponseState {
  int status = 200;          // pending status
  bool written = false;      // status line and header committed
  int committedStatus = 0;   // the status that went out with the header
  uint64_t bytesWritten = 0; // body bytes handed over by the chain
  bool dropConnection = false;  // the client went away: answer nothing, close
  HeaderMap header;
  std::string body;                    // bytes written by the chain
  std::unique_ptr<BodyStream> stream;  // or a body streamed after the chain
  std::vector<ErrorEntry> errors;

  void Reset();
  // The status rule. Prints the debug warning when the header is already out.
  void SetStatus(int code);
  // Commits the header with the pending status (no-op when already committed).
  void Commit();
  void Write(std::string_view bytes);
  void WriteStream(std::unique_ptr<BodyStream> s);
};

}  // namespace tileproxy::http
