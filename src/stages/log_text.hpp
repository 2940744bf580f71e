// Text pieces shared by the console lines of the request front: time spans in
// their short unit form, local time stamps, and alignment counted in characters
// (UTF-8 code points) rather than bytes.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tileproxy::http {

// "0s", "850ns", "1.5µs", "12.345ms", "59.9s", "1m1s", "2h0m3.5s": the largest
// fitting unit below a second, hours/minutes/seconds from one second on, at most
// nine decimals, trailing zeros and a bare decimal point dropped.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);
std::string DurationText(std::chrono::nanoseconds d);
// The same text written at the end of buf, which the view points into.
std::string_view DurationInto(char (&buf)[40], std::chrono::nanoseconds d);

// Number of characters in s; every byte that does not start a valid UTF-8
// sequence counts as one character.
size_t CharCount(std::string_view s);

// Appends s right-aligned (PadLeft) or left-aligned (PadRight) in a field of
// width characters, filled with blanks; a longer s is appended whole.
void AppendPadLeft(std::string& out, std::string_view s, size_t width);
void AppendPadRight(std::string& out, std::string_view s, size_t width);

// Local time as "2006/01/02 - 15:04:05" (withDash) or "2006/01/02 15:04:05".
// The broken-down time is cached per thread for the current second.
void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point t, bool withDash);
// The same as a view of the thread's cache: good until its next call on the thread.
std::string_view LocalTimeText(std::chrono::system_clock::time_point t, bool withDash);

// Whether every byte of s is ASCII (then each byte is a character).
bool IsAscii(std::string_view s);
// Whether the quoting writes text as it is (nothing in it to escape).
bool QuotesAsIs(std::string_view text);

// Appends text in double quotes with the escapes of the flag parser's quoting
// (control bytes, invalid UTF-8 and unprintable characters escaped), except
// that DEL is written \u007f like the other unprintable characters.
void AppendQuoted(std::string& out, std::string_view text);
// The same without the surrounding quotes.
void AppendQuotedInner(std::string& out, std::string_view text);

}  // namespace tileproxy::http
