// The request log stage: times the rest of the chain and writes one line per
// request on standard output, in one write, after the handler has finished.
#pragma once
#include "http/context.hpp"

namespace tileproxy::http {

Stage RequestLogStage();

}  // namespace tileproxy::http
