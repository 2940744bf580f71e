// Small file-system checks for the tile store: whether a path is absent, and
// creating a directory with its missing parents. Both report nothing but their result.
#pragma once
#include <string>
#include <string_view>

namespace tileproxy::file {

// True only when stat(src) fails because the path, or a directory on it, is
// missing (ENOENT, ENOTDIR). A path that can't be examined for another reason
// (access denied among them) counts as present.
bool CheckNotExist(const std::string& src);

// Creates the directory src and every missing parent with permission bits 0777
// (the umask applies). An existing directory, also one another thread has just
// made, is no failure. Prints nothing; returns 0, or the error that stopped
// it (of the first parent that could not be made), for callers that ask why.
int MkDir(std::string_view src);

}  // namespace tileproxy::file
