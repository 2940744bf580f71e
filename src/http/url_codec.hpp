// Request-target handling: splitting path and query, percent-decoding once,
// query lookup, and percent-encoding a path for a Location field.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tileproxy::http {

struct Target {
  std::string path;      // percent-decoded once
  std::string rawQuery;  // as received, without "?"
  std::string host;      // authority of an absolute-form target, else empty
};

// Splits and decodes an origin-form or absolute-form target. nullopt when the
// path holds a malformed escape or the target is not a usable form.
std::optional<Target> ParseTarget(std::string_view target);

// ParseTarget without copies: the views point into target, or the path into
// `decoded` (cleared and reused) when it held an escape. The path of "*" and
// of an absolute-form target without one is a literal "/" or "*".
struct TargetView {
  std::string_view path;
  std::string_view rawQuery;
  std::string_view host;
};
std::optional<TargetView> ParseTargetView(std::string_view target, std::string& decoded);

// Decodes %XX escapes; "+" stays "+". nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

// First value of key in a raw query ("a=1&b=2"), decoded; nullopt when absent.
// Pairs with a malformed escape or a ";" are skipped, as a careful parser does.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

// QueryValue for several keys in one pass, without copying: values[i] is the
// first value of keys[i] as a view into rawQuery. Only for a query that needs
// no decoding and keys that need none: false (values untouched) when rawQuery
// holds "%" or ";" or a key holds one of "%;&=" (values then mean nothing),
// and QueryValue must be asked.
bool PlainQueryValues(std::string_view rawQuery, std::span<const std::string_view> keys,
                      std::span<std::optional<std::string_view>> values);

// Escapes what may not stand in a URL path (keeps "/" and the unreserved and
// sub-delimiter characters).
std::string EscapePath(std::string_view path);

// Escapes a path prefix that a proxy forwarded: every byte outside
// [A-Za-z0-9/-._~] becomes %XX, except that a well-formed %XX escape already
// in the prefix stays as it is (the prefix is a piece of a URL path).
std::string EscapeForwardedPrefix(std::string_view prefix);

// Resolves ".", ".." and repeated slashes; keeps a trailing slash when asked.
// The result starts with "/" when the input does; "" cleans to ".".
std::string CleanPath(std::string_view path);

}  // namespace tileproxy::http
