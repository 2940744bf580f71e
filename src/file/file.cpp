#include "file/file.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tileproxy::file {

bool CheckNotExist(const std::string& src) {
  struct stat st;
  if (::stat(src.c_str(), &st) == 0) return false;
  // ENOTDIR: a file stands where a directory of the path should be, so the
  // path itself is missing as surely as with ENOENT.
  return errno == ENOENT || errno == ENOTDIR;
}

int MkDir(std::string_view src) {
  std::string path(src);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;

  // Some parent is missing: create each prefix in turn, top down.
  int parentErr = 0;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    path[i] = '\0';
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      parentErr = errno;
      path[i] = '/';
      // An existing non-directory or a refusal: the final mkdir fails too.
      break;
    }
    path[i] = '/';
  }
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  return parentErr ? parentErr : errno;
}

}  // namespace tileproxy::file
