// The TILEPROXY_ names the server knows, in one place. A setting is added to
// kSettings (one line) and given its row in the README's settings table; a test
// holds the two to each other. A variable with the prefix that names nothing
// here is most likely a mistyped setting, and is said so at start.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tileproxy::settings {

// Every environment setting the server reads.
inline constexpr std::string_view kSettings[] = {
    "TILEPROXY_COALESCE",
    "TILEPROXY_DRAIN_TIMEOUT",
    "TILEPROXY_HEADER_TIMEOUT",
    "TILEPROXY_HOT_TILES",
    "TILEPROXY_IDLE_TIMEOUT",
    "TILEPROXY_LISTEN_ADDR",
    "TILEPROXY_MAX_CONNECTIONS",
    "TILEPROXY_METRICS_ADDR",
    "TILEPROXY_MIRROR_HOST",
    "TILEPROXY_MODE",
    "TILEPROXY_SOCKS5_PROXY",
    "TILEPROXY_STORE_MAX_SIZE",
    "TILEPROXY_TIANDITU_TOKEN",
    "TILEPROXY_TILE_MAX_AGE",
    "TILEPROXY_TILE_TTL",
    "TILEPROXY_UPSTREAM_MAX",
    "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT",
    "TILEPROXY_UPSTREAM_REUSE",
};

// Names this project's own files put into the server's environment that are
// not settings of it: the service unit's extra options, and what the build's
// tests and benchmarks pass down to the programs they start. Never mistypes.
inline constexpr std::string_view kOtherNames[] = {
    "TILEPROXY_ARGS",          // packaging/tileproxy.service: extra command-line options
    "TILEPROXY_BIN",           // tests and bench/run: the server to start
    "TILEPROXY_SEED_BIN",      // tests: the seeder to start
    "TILEPROXY_STORE_BIN",     // tests: the store tool to start
    "TILEPROXY_CHROMIUM",      // tests: the browser to drive
    "TILEPROXY_E2E_NETNS",     // tests: already inside the test's namespaces
    "TILEPROXY_E2E_PIDNS",
    "TILEPROXY_SHIM_LOG",      // tests: the store file-system shim preloaded into the server
    "TILEPROXY_SHIM_NO_TMPFILE",
    "TILEPROXY_SHIM_SLOW_WRITE_MS",
    "TILEPROXY_BROWSER_TESTS", // scripts/install-deps
};

inline constexpr std::string_view kPrefix = "TILEPROXY_";

// The setting whose name is closest to name (fewest letters added, dropped,
// changed or swapped; the first in the table on a tie).
std::string_view NearestSetting(std::string_view name);

// One line for each "NAME=value" entry of env (a null-ended array, as environ)
// whose name has the prefix and is none of the names above. Values are never
// shown: a mistyped token is still a token.
std::vector<std::string> UnknownSettingLines(const char* const* env);

}  // namespace tileproxy::settings
