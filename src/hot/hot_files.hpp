// The process's one table of hot files, shared by the tile store and the
// terrain file server. Enabled once before serving; off, every call below
// behaves exactly as opening the file anew.
#pragma once
#include <cstddef>
#include <cstdint>

#include "file/open.hpp"

namespace tileproxy::hot {

// Keeps up to files open files from now on (0: none). Call before serving.
void Enable(uint64_t files);
bool Enabled();

// As file::OpenForReading(AT_FDCWD, path, allowDirectory), except that a
// non-empty regular file is lent from the table (Opened::lent, fd empty) when
// held there, and taken into it when not. path is NUL-terminated at length.
file::Opened OpenForReading(const char* path, size_t length, bool allowDirectory);

}  // namespace tileproxy::hot
