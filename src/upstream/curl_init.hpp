// libcurl's process-wide initialisation, done once before the first use.
#pragma once

namespace tileproxy::upstream {

void EnsureCurlInitialised();

}  // namespace tileproxy::upstream
