// The panic recovery stage: an exception leaving a later stage or the handler
// is caught here. It is reported on standard error through a line logger of
// the stage's own, and the request ends with status 500 and an empty body (the
// status rule applies when the header is already out); an exception that says
// the client's connection broke is recorded in the error list instead, and the
// connection is closed without an answer. The process and other requests carry on.
#pragma once
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace tileproxy::http {

// Reports on standard error.
Stage RecoveryStage();
// Reports through output, one call per report.
Stage RecoveryStage(std::function<void(std::string_view)> output);

struct PanicValue {
  std::string text;             // what() of a standard exception, or a description
  bool brokenConnection = false;  // EPIPE / ECONNRESET from a system call
};
PanicValue DescribePanic(std::exception_ptr panic);

// The request line and the header fields as received, each ended by CR LF and
// closed by an empty line; "Authorization" fields show as "Authorization: *".
std::string RequestHead(const Request& request);

}  // namespace tileproxy::http
