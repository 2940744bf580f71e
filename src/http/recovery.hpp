// The panic recovery stage: an exception leaving a later stage or the handler
// becomes status 500 and a report on standard error; the process carries on.
#pragma once
#include "http/context.hpp"

namespace tileproxy::http {

Stage RecoveryStage();

}  // namespace tileproxy::http
