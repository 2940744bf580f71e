/*
 * Collects one response: both body writers commit before storing anything, freezing
 * committedStatus while status stays changeable, until Reset starts over.
 */
#include "http/response.hpp"

#include <string>

#include "http/mode.hpp"

namespace tileproxy::http {

void ResponseState::Reset() {
  status = 200;
  written = false;
  committedStatus = 0;
  bytesWritten = 0;
  dropConnection = false;
  header.Clear();
  body.clear();  // keeps its capacity for the next request on the connection
  stream.reset();
  errors.clear();
}

void ResponseState::SetStatus(int code) {
  if (code <= 0 || code == status) return;
  if (written) {
    DebugPrint("[WARNING] Headers were already written. Wanted to override status code " +
               std::to_string(status) + " with " + std::to_string(code));
  }
  status = code;
}

void ResponseState::Commit() {
  if (written) return;
  written = true;
  committedStatus = status;
}

void ResponseState::Write(std::string_view bytes) {
  // Even empty bytes commit: after Write(""), SetStatus(404) changes status but committedStatus
  // stays 200.
  Commit();
  body.append(bytes);
  bytesWritten += bytes.size();
}

void ResponseState::WriteStream(std::unique_ptr<BodyStream> s) {
  Commit();
  // The size is read before the move leaves s null; a null stream adds 0 yet still commits.
  bytesWritten += s ? s->Size() : 0;
  stream = std::move(s);
}

}  // namespace tileproxy::http
