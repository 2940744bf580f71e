/*
 * Goes down a store's fixed layout (source, version directory, zoom level, column, file) and hands
 * each tile and write temporary to a visitor. Directories below the top are opened relative to
 * their parent's descriptor, and the visitor is asked before a source, zoom level or column is
 * entered, so one it does not want is never read. What vanishes meanwhile is passed over; other
 * failures are counted in the WalkResult and the walk goes on elsewhere.
 */
#include "storetool/store_walk.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "file/open.hpp"

namespace tileproxy::storetool {
namespace {

constexpr size_t kMaxKeptErrors = 5;
constexpr std::string_view kTempMarker = ".png.tmp-";

// The kernel's record layout for getdents64 (glibc declares no type for it).
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

class Walker {
 public:
  Walker(Visitor& v, WalkResult& r) : v_(v), r_(r) {}

  void Root(const std::string& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Only a top directory that does not exist counts as a missing store; one that can't be
      // opened for another reason is an ordinary error.
      if (errno == ENOENT) r_.storeMissing = true;
      else fail(root, errno);
      return;
    }
    file::Fd dir(fd);
    forEach(dir.get(), root, [&](const char* name, unsigned char type) {
      if (name[0] == '.' || !maybeDir(dir.get(), name, type)) return;
      std::string_view source = name;
      if (!v_.WantSource(source)) return;
      file::Fd sourceDir = openDir(dir.get(), name, root);
      if (!sourceDir) return;
      std::string sourcePath = root + "/" + name;
      int vfd = ::openat(sourceDir.get(), kVersionDir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (vfd < 0) {
        // Not a source directory (the terrain files, say) unless it is one we can't read.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) fail(sourcePath + "/" + std::string(kVersionDir), errno);
        return;
      }
      file::Fd version(vfd);
      std::string owned(source);  // the directory buffer is reused below
      zooms(version.get(), owned, sourcePath + "/" + std::string(kVersionDir));
    });
  }

 private:
  template <class F>
  void forEach(int fd, const std::string& where, F&& f) {
    // Each level of the walk has its own buffer on the stack, four at the deepest (128 KiB), so a
    // name stays valid while the levels below it are read. It is lost at this level's next system
    // call.
    alignas(8) char buf[32768];
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A directory removed while we read it just ends.
        if (errno != ENOENT) fail(where, errno);
        return;
      }
      if (n == 0) return;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
        // Steps on before the test for "." and "..", or the continue would meet the same record
        // again.
        off += d->d_reclen;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        f(d->d_name, d->d_type);
      }
    }
  }

  // Some file systems report no type. Such an entry passes here, and O_DIRECTORY in openDir
  // settles what it is.
  static bool maybeDir(int, const char*, unsigned char type) { return type == DT_DIR || type == DT_UNKNOWN; }

  file::Fd openDir(int parent, const char* name, const std::string& where) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) fail(where + "/" + name, errno);
    return file::Fd(fd);
  }

  void zooms(int versionFd, const std::string& source, const std::string& where) {
    forEach(versionFd, where, [&](const char* name, unsigned char type) {
      int64_t z;
      // The range is checked on the 64-bit value, before the casts to int could cut a huge number
      // down to a valid level.
      if (!maybeDir(versionFd, name, type) || !ParseCoordinate(name, z) || z < 0 || z > 64) return;
      if (!v_.WantZoom(source, static_cast<int>(z))) return;
      file::Fd zoomDir = openDir(versionFd, name, where);
      if (!zoomDir) return;
      columns(zoomDir.get(), source, static_cast<int>(z), where + "/" + name);
    });
  }

  void columns(int zoomFd, const std::string& source, int z, const std::string& where) {
    forEach(zoomFd, where, [&](const char* name, unsigned char type) {
      int64_t x;
      // No range check here: a column may be negative or beyond its zoom's width, and the visitor
      // has to cope with that.
      if (!maybeDir(zoomFd, name, type) || !ParseCoordinate(name, x)) return;
      if (!v_.WantColumn(source, z, x)) return;
      file::Fd columnDir = openDir(zoomFd, name, where);
      if (!columnDir) return;
      files(columnDir.get(), source, z, x, where + "/" + name);
    });
  }

  void files(int columnFd, const std::string& source, int z, int64_t x, const std::string& where) {
    Entry e;
    e.source = source;
    e.z = z;
    e.x = x;
    // Closed once this column is done, so a visitor can use it only during the call.
    e.dirfd = columnFd;
    forEach(columnFd, where, [&](const char* name, unsigned char type) {
      if (type != DT_REG && type != DT_UNKNOWN) return;
      bool temp = name[0] == '.';
      if (!(temp ? ParseTemporaryName(name, e.y) : ParseTileName(name, e.y))) return;
      struct stat st;
      // A tile may be removed, or a temporary renamed, since its name was read, so ENOENT is no
      // error. A symbolic link is looked at itself and then dropped as not a regular file.
      if (::fstatat(columnFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) fail(where + "/" + name, errno);
        return;
      }
      if (!S_ISREG(st.st_mode)) return;
      e.size = static_cast<uint64_t>(st.st_size);
      e.mtime = st.st_mtim;
      e.atime = st.st_atim;
      e.name = name;
      if (temp) v_.Temporary(e);
      else v_.Tile(e);
    });
  }

  void fail(const std::string& where, int err) {
    ++r_.errorCount;
    if (r_.errors.size() < kMaxKeptErrors) r_.errors.push_back(where + ": " + std::strerror(err));
  }

  Visitor& v_;
  WalkResult& r_;
};

}  // namespace

bool ParseCoordinate(std::string_view s, int64_t& out) {
  std::string_view digits = s.substr(!s.empty() && s[0] == '-' ? 1 : 0);
  // Lets each number have one spelling, so no two names stand for the same coordinate: "0", "7"
  // and "-3" pass, while "", "-", "07" and "-0" fail. Digits too many for 64 bits are refused by
  // from_chars below.
  if (!allDigits(digits) || (digits.size() > 1 && digits[0] == '0') || s == "-0") return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseTileName(std::string_view name, int64_t& y) {
  constexpr std::string_view ext = ".png";
  if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return false;
  return ParseCoordinate(name.substr(0, name.size() - ext.size()), y);
}

bool ParseTemporaryName(std::string_view name, int64_t& y) {
  if (name.empty() || name[0] != '.') return false;
  size_t marker = name.find(kTempMarker);
  // ".12.png.tmp-345-6" has its marker at 3, which gives y 12 and leaves "345-6" for the two
  // numbers. With the marker at 0 the length wraps to npos, and the text then taken,
  // "png.tmp-...", is no coordinate.
  if (marker == std::string_view::npos || !ParseCoordinate(name.substr(1, marker - 1), y)) return false;
  std::string_view rest = name.substr(marker + kTempMarker.size());
  size_t dash = rest.find('-');
  return dash != std::string_view::npos && allDigits(rest.substr(0, dash)) && allDigits(rest.substr(dash + 1));
}

WalkResult Walk(const std::string& root, Visitor& visitor) {
  WalkResult r;
  Walker(visitor, r).Root(root);
  return r;
}

}  // namespace tileproxy::storetool
