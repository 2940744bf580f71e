// Console streams. Each call hands over one whole text (a line, or a report of
// several lines) that reaches its stream whole, after every text handed over
// before it on any stream, so a request's lines keep their order even when
// standard output and standard error share a destination.
//
// Until StartWriter, a call writes at once (one write(2) under a per-process
// lock): start-up lines and exits on a bad command line need nothing more.
// From StartWriter on, a call only copies its text into a bounded queue and one
// writer thread writes whatever has gathered, in writes of at most 64 KB of one
// stream, so request threads never wait on one another's system calls. Each
// write frees its space at once: when the output can't keep up, a caller waits
// only for the room its own text needs, at the pace the output takes; nothing
// is dropped.
#pragma once
#include <chrono>
#include <string_view>

namespace tileproxy::console {

// Writes text to standard output / standard error. Returns 0, or the errno of a
// failed write when written at once (queued texts report 0).
int Out(std::string_view text);
int Err(std::string_view text);

// The same for any descriptor (1 and 2 are the two streams above).
int Write(int fd, std::string_view text);

// Starts the writer thread; later texts are queued. Idempotent.
void StartWriter();

// Waits until every text handed over so far has been written, at most `limit`
// (a stuck terminal must not keep the process from ending). True when drained.
bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Flushes, stops the writer thread and writes at once again from then on.
void StopWriter();

// For health checks: when the writer last finished writing what it had taken
// (or started), and whether texts are waiting to be written. Nothing waits
// while texts are written at once.
struct Progress {
  std::chrono::steady_clock::time_point lastWrite;
  bool waiting = false;
};
Progress GetProgress();

// How long texts have waited without the output taking any: zero while
// nothing waits, else the time since the last write completed (or since texts
// came to an empty queue). Lock-free; for health checks.
std::chrono::milliseconds StalledFor();

}  // namespace tileproxy::console
