// The stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT), taken by a thread of
// their own. Each ends the process with status 2, the console lines already
// handed over written first. With a drain time set, SIGINT and SIGTERM first
// drain the server (drain.hpp): the process ends once nothing is under way,
// when the time is up, or at the next stop signal, whichever comes first, and
// never in the middle of a store write.
#pragma once
#include <chrono>

namespace tileproxy::drain {

// Blocks the stop signals and starts their thread. Call first thing in main:
// every thread started later inherits the blocked set.
void StartStopSignals();

// From now on SIGINT and SIGTERM drain for at most this long (zero: they end
// the process at once, as the other two do).
void SetDrainTime(std::chrono::seconds limit);

}  // namespace tileproxy::drain
