// Log priorities, lowest first: a levelled logger at priority p writes the
// messages whose priority is at least p.
#pragma once
#include <cstdint>

// <syslog.h> defines macros of the same names with other values; the two cannot
// share a translation unit.
#if defined(LOG_DEBUG) || defined(LOG_NOTICE) || defined(LOG_ERR) || defined(LOG_CRIT)
#error "log/priority.hpp cannot be used together with <syslog.h>"
#endif

namespace tileproxy::logging {

using Priority = int64_t;

inline constexpr Priority LOG_DEBUG = 0;
inline constexpr Priority LOG_NOTICE = 1;
inline constexpr Priority LOG_ERR = 2;
inline constexpr Priority LOG_CRIT = 3;

}  // namespace tileproxy::logging
