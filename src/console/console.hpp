// Console streams: each call writes one whole text with a single write(2),
// under one lock per stream, so lines from concurrent requests never interleave.
#pragma once
#include <string_view>

namespace tileproxy::console {

// Writes text to standard output / standard error in one write. Returns 0 or errno.
int Out(std::string_view text);
int Err(std::string_view text);

// Writes to an arbitrary descriptor under that descriptor's stream lock
// (1 and 2 share the locks of Out and Err). Returns 0 or errno.
int Write(int fd, std::string_view text);

}  // namespace tileproxy::console
