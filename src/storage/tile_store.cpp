#include "storage/tile_store.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/file.hpp"
#include "hot/hot_files.hpp"
#include "storage/write_gate.hpp"

namespace tileproxy::storage {
namespace {

constexpr std::string_view kRoot = "./tiles/";
constexpr std::string_view kVersion = "tiles_v1";

// The widest int64_t in decimal: "-9223372036854775808".
constexpr size_t kMaxIntLength = 20;

[[gnu::always_inline]] inline char* putText(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

[[gnu::always_inline]] inline char* putInt(char* p, int64_t n) { return std::to_chars(p, p + kMaxIntLength, n).ptr; }

void appendInt(std::string& out, int64_t n) {
  char buf[kMaxIntLength];
  out.append(buf, putInt(buf, n));
}

// Paths are written in place, through a pointer, and inlined: a tile's path is
// built on every hit. The longest each piece can be, then the pieces.
constexpr size_t storePathRoom(std::string_view root, std::string_view provider) {
  return root.size() + provider.size() + kVersion.size() + 2 * kMaxIntLength + 3;
}
constexpr size_t kTileFileRoom = kMaxIntLength + 5;

// "<root><provider>/tiles_v1/<z>/<x>"; root ends in '/'.
[[gnu::always_inline]] inline char* putStorePath(char* p, std::string_view root, int64_t x, int64_t z,
                                                 std::string_view provider) {
  p = putText(p, root);
  p = putText(p, provider);
  *p++ = '/';
  p = putText(p, kVersion);
  *p++ = '/';
  p = putInt(p, z);
  *p++ = '/';
  return putInt(p, x);
}

// "/<y>.png": the tile's file in its column directory.
[[gnu::always_inline]] inline char* putTileFile(char* p, int64_t y) {
  *p++ = '/';
  return putText(putInt(p, y), ".png");
}

void appendStorePath(std::string& out, std::string_view root, int64_t x, int64_t z, std::string_view provider) {
  const size_t at = out.size();
  out.resize(at + storePathRoom(root, provider));
  char* end = putStorePath(out.data() + at, root, x, z, provider);
  out.resize(static_cast<size_t>(end - out.data()));
}

void appendTileFile(std::string& out, int64_t y) {
  const size_t at = out.size();
  out.resize(at + kTileFileRoom);
  char* end = putTileFile(out.data() + at, y);
  out.resize(static_cast<size_t>(end - out.data()));
}

[[gnu::always_inline]] inline void appendTilePath(std::string& out, std::string_view root, int64_t x, int64_t y,
                                                  int64_t z, std::string_view provider) {
  const size_t at = out.size();
  out.resize(at + storePathRoom(root, provider) + kTileFileRoom);
  char* end = putTileFile(putStorePath(out.data() + at, root, x, z, provider), y);
  out.resize(static_cast<size_t>(end - out.data()));
}

// 0, or the error that stopped the write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Creates a fresh hidden file beside the tile. Its name never ends in ".png",
// so it can't be taken for a tile, and O_EXCL keeps concurrent writers apart.
int createTemp(const std::string& storePath, int64_t y, std::string& tempPath) {
  static std::atomic<uint64_t> sequence{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    tempPath.clear();
    tempPath.append(storePath).append("/.");
    appendInt(tempPath, y);
    tempPath.append(".png.tmp-");
    appendInt(tempPath, ::getpid());
    tempPath.push_back('-');
    appendInt(tempPath, static_cast<int64_t>(sequence.fetch_add(1, std::memory_order_relaxed)));
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes data whole into a fresh temporary beside the tile: 0 with tempPath
// naming it, else the error (and no temporary is left).
int writeTemp(const std::string& storePath, int64_t y, std::string_view data, std::string& tempPath) {
  int fd = createTemp(storePath, y, tempPath);
  if (fd < 0) return errno;
  int err = writeAll(fd, data);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(tempPath.c_str());
  return err;
}

// Puts the complete temporary file in place as the tile, never replacing one.
// 0 when the tile is there afterwards (ours, or a concurrent writer's).
int publish(const std::string& tempPath, const std::string& filePath) {
  if (::link(tempPath.c_str(), filePath.c_str()) == 0 || errno == EEXIST) {
    ::unlink(tempPath.c_str());
    return 0;
  }
  // File systems without hard links: an atomic rename that refuses to replace.
  if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, filePath.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno == EEXIST ? 0 : errno;
  ::unlink(tempPath.c_str());
  return err;
}

// What stands at a tile's name. absent: nothing (the tile may be created);
// otherwise debris tells whether it is a usable tile (None) or debris. An entry
// that can't be examined counts as a tile, as it always has: nothing is written.
struct AtName {
  bool absent = false;
  Debris debris = Debris::None;
  struct stat entry {};  // lstat of the name: which entry a replacement takes out
};

AtName examine(const std::string& filePath) {
  AtName at;
  if (::lstat(filePath.c_str(), &at.entry) != 0) {
    at.absent = errno == ENOENT || errno == ENOTDIR;
    return at;
  }
  if (S_ISDIR(at.entry.st_mode)) {
    at.debris = Debris::Directory;
    return at;
  }
  struct stat target = at.entry;
  if (S_ISLNK(at.entry.st_mode) && ::stat(filePath.c_str(), &target) != 0) {
    at.debris = Debris::DanglingSymlink;
    return at;
  }
  if (!S_ISREG(target.st_mode)) {
    at.debris = Debris::NotRegular;
  } else if (target.st_size == 0) {
    at.debris = Debris::Empty;
  } else {
    // Readable as OpenMapTile opens it, or every request for it is a miss.
    // ESTALE: another client of a shared store has just replaced it: a tile.
    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno != ESTALE) at.debris = Debris::Unreadable;
    else if (fd >= 0) ::close(fd);
  }
  return at;
}

// Puts the complete temporary file in the place of the debris that examine
// found there, in one step: readers see the debris or the tile, never neither.
// The two are exchanged and the debris, now under the temporary name, removed;
// should a concurrent writer have put a tile there meanwhile, its tile is
// exchanged back, so a tile once in place is never replaced.
int replaceDebris(const std::string& tempPath, const std::string& filePath, const struct stat& debris) {
  if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, filePath.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat back {};
    bool same = ::lstat(tempPath.c_str(), &back) == 0 && back.st_dev == debris.st_dev && back.st_ino == debris.st_ino;
    if (!same) ::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, filePath.c_str(), RENAME_EXCHANGE);
    ::unlink(tempPath.c_str());
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    int err = errno;
    ::unlink(tempPath.c_str());
    return err;
  }
  // A file system that can't exchange: replace the debris if it is still the
  // one examined (a writer that comes between the check and the rename is not
  // kept out here; both hold the same tile's bytes).
  struct stat now {};
  int err = 0;
  if (::lstat(filePath.c_str(), &now) == 0 && now.st_dev == debris.st_dev && now.st_ino == debris.st_ino) {
    if (::rename(tempPath.c_str(), filePath.c_str()) == 0) return 0;
    err = errno;
  }
  ::unlink(tempPath.c_str());
  return err;
}

// "/proc/self/fd/<fd>": the name linkat gives an unnamed file by.
void procFdPath(char (&out)[32], int fd) {
  constexpr std::string_view prefix = "/proc/self/fd/";
  std::memcpy(out, prefix.data(), prefix.size());
  *std::to_chars(out + prefix.size(), out + sizeof out - 1, fd).ptr = '\0';
}

// An unnamed file in the tile's directory, linked in at its name once
// complete: a failure at any point leaves nothing behind, and no temporary
// name ever exists.
struct Unnamed {
  bool opened = false;  // the directory took an unnamed file (O_TMPFILE)
  bool placed = false;  // our tile is at its name
  int writeErr = 0;
  int linkErr = 0;      // when written and not placed
  int closeErr = 0;     // a close that failed after the link: our tile was taken back out
};

Unnamed storeUnnamed(const std::string& storePath, const std::string& filePath, std::string_view data) {
  Unnamed u;
  int anon = ::open(storePath.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (anon < 0) return u;
  u.opened = true;
  u.writeErr = writeAll(anon, data);
  if (u.writeErr == 0) {
    char procPath[32];
    procFdPath(procPath, anon);
    u.placed = ::linkat(AT_FDCWD, procPath, AT_FDCWD, filePath.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!u.placed) u.linkErr = errno;
  }
  if (::close(anon) != 0 && u.placed) {
    // The data may not have reached the file: take our tile back out.
    u.closeErr = errno;
    ::unlink(filePath.c_str());
    u.placed = false;
  }
  return u;
}

// Stores the tile unless one is there: 0 when it is there afterwards, else
// the error of the step that failed. debris receives what stood at its name.
int storeTileOnce(std::string_view root, int64_t x, int64_t y, int64_t z, std::string_view provider,
                  std::string_view data, Debris& debris) {
  std::string storePath;
  appendStorePath(storePath, root, x, z, provider);
  std::string filePath = storePath;
  appendTileFile(filePath, y);
  debris = Debris::None;
  // The usual case in three calls: the column is there and the name is free,
  // so an unnamed file written in the column is linked in as the tile (or a
  // failed close took it back out). Anything else (no column yet, no
  // O_TMPFILE, something at the name, a failed write or link) leaves nothing
  // behind, and the whole store runs from its first step.
  if (Unnamed u = storeUnnamed(storePath, filePath, data); u.placed || u.closeErr != 0) return u.closeErr;

  // A column directory that can't be made is the cause of every failure after it.
  int dirErr = file::CheckNotExist(storePath) ? file::MkDir(storePath) : 0;
  auto cause = [dirErr](int err) { return dirErr ? dirErr : err; };

  AtName at = examine(filePath);
  debris = at.debris;
  if (at.debris == Debris::Directory) return EISDIR;  // someone's directory: not ours to take out
  if (at.debris != Debris::None) {
    std::string tempPath;
    if (int err = writeTemp(storePath, y, data, tempPath)) return cause(err);
    return replaceDebris(tempPath, filePath, at.entry);
  }
  if (!at.absent) return 0;  // stored already, or can't be examined

  // Preferred: an unnamed file; without /proc it can't be linked (ENOENT), and
  // a named temporary takes its place.
  if (Unnamed u = storeUnnamed(storePath, filePath, data); u.opened) {
    if (u.closeErr != 0) return u.closeErr;
    if (u.placed || u.linkErr == EEXIST) return 0;  // ours, or someone else's: stored either way
    if (u.writeErr != 0) return cause(u.writeErr);
    if (u.linkErr != ENOENT) return cause(u.linkErr);
  }

  std::string tempPath;
  if (int err = writeTemp(storePath, y, data, tempPath)) return cause(err);
  return cause(publish(tempPath, filePath));
}

// Puts data in place of whatever is at the tile's name, in one rename of a
// complete temporary: 0, or the error of the step that failed.
int replaceTileOnce(int64_t x, int64_t y, int64_t z, std::string_view provider, std::string_view data) {
  std::string storePath;
  appendStorePath(storePath, kRoot, x, z, provider);
  std::string filePath = storePath;
  appendTileFile(filePath, y);
  std::string tempPath;
  if (int err = writeTemp(storePath, y, data, tempPath)) return err;
  // rename(2) replaces the name in one step; an unnamed file could only be
  // linked where no name is.
  if (::rename(tempPath.c_str(), filePath.c_str()) == 0) return 0;
  int err = errno;
  ::unlink(tempPath.c_str());
  return err;
}

// Every store write runs here, inside the write gate. A shared file system
// (GlusterFS, NFS) may answer ESTALE when another client changed the tile's
// directory or name at that moment: typically an instance storing the same
// tile. A new try starts from the paths again, and so finds the other writer's
// tile in place, or writes its own.
template <typename Once>
int writeOnceMoreIfStale(Once once) {
  WriteUnderWay writing;  // a drained process ends only once this is done
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    err = once();
    if (err != ESTALE) break;
  }
  return err;
}

int storeTile(std::string_view root, int64_t x, int64_t y, int64_t z, std::string_view provider,
              std::string_view data, Debris& debris) {
  return writeOnceMoreIfStale([&] { return storeTileOnce(root, x, y, z, provider, data, debris); });
}

}  // namespace

std::string StorePath(int64_t x, int64_t z, std::string_view provider) {
  std::string out;
  appendStorePath(out, kRoot, x, z, provider);
  return out;
}

std::string TilePath(int64_t x, int64_t y, int64_t z, std::string_view provider) {
  std::string out;
  appendTilePath(out, kRoot, x, y, z, provider);
  return out;
}

bool StoredFile::ReadFailed() const {
  if (!error) return false;
  switch (error.value()) {
    case ENOENT:   // nothing there, or no directory on the way
    case ENOTDIR:
    case EISDIR:   // a directory at the tile's name
    case ENXIO:    // a socket, or a device without its driver
    case ENODEV:
    case EACCES:   // a file this process may not read
    case EPERM:
    case ELOOP:    // a loop of links
      return false;
    default:
      return true;
  }
}

StoredFile OpenMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider) {
  thread_local std::string path;  // no allocation per lookup once it has grown
  path.clear();
  appendTilePath(path, kRoot, x, y, z, provider);

  StoredFile tile;
  // Opening answers the existence question and gives the file in one step. A
  // path that is missing, blocked by a file, or holds no regular file is a miss.
  file::Opened o = hot::OpenForReading(path.c_str(), path.size(), false);
  if (o.error != 0) {
    if (o.error == ENOENT || o.error == ENOTDIR) tile.error = std::make_error_code(std::errc::no_such_file_or_directory);
    else tile.error = {o.error, std::generic_category()};
    return tile;
  }
  tile.fd = std::move(o.fd);
  tile.lent = std::move(o.lent);
  tile.size = static_cast<uint64_t>(o.st.st_size);
  tile.modified = o.st.st_mtim.tv_sec;
  return tile;
}

std::error_code GetMapTileInto(int64_t x, int64_t y, int64_t z, std::string_view provider, std::string& out) {
  out.clear();
  StoredFile tile = OpenMapTile(x, y, z, provider);
  if (tile.Descriptor() < 0) return tile.error;
  // The whole file, whatever its size: a file that grows or shrinks meanwhile
  // is read to wherever its end then is.
  out.resize(static_cast<size_t>(tile.size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(got + (64 << 10));
    ssize_t n = file::PreadFull(tile.Descriptor(), out.data() + got, out.size() - got, got);
    if (n < 0) {
      out.resize(got);
      return {static_cast<int>(-n), std::generic_category()};
    }
    got += static_cast<size_t>(n);
    if (got < out.size()) break;
  }
  out.resize(got);
  return {};
}

Tile GetMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider) {
  Tile tile;
  tile.error = GetMapTileInto(x, y, z, provider, tile.data);
  return tile;
}

bool SaveMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider, std::string_view data,
                 std::error_code* failure, Debris* debris) {
  Debris met = Debris::None;
  int err = storeTile(kRoot, x, y, z, provider, data, met);
  if (failure) *failure = err ? std::error_code(err, std::generic_category()) : std::error_code();
  if (debris) *debris = met;
  return err == 0;
}

std::string TilePathIn(std::string_view root, int64_t x, int64_t y, int64_t z, std::string_view provider) {
  std::string dir(root);
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  std::string out;
  appendTilePath(out, dir, x, y, z, provider);
  return out;
}

// The same write as the server's, debris at a tile's name replaced alike.
bool SaveMapTileIn(std::string_view root, int64_t x, int64_t y, int64_t z, std::string_view provider,
                   std::string_view data, std::error_code* failure) {
  std::string dir(root);
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  Debris met = Debris::None;
  int err = storeTile(dir, x, y, z, provider, data, met);
  if (failure) *failure = err ? std::error_code(err, std::generic_category()) : std::error_code();
  return err == 0;
}

std::error_code ReplaceMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider, std::string_view data) {
  int err = writeOnceMoreIfStale([&] { return replaceTileOnce(x, y, z, provider, data); });
  return err ? std::error_code(err, std::generic_category()) : std::error_code();
}

std::error_code ConfirmMapTile(int64_t x, int64_t y, int64_t z, std::string_view provider) {
  std::string path = TilePath(x, y, z, provider);
  // The access time stays: it tells of use, not of the source.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return {errno, std::generic_category()};
  return {};
}

bool SaveMapTileWithReader(int64_t x, int64_t y, int64_t z, std::string_view provider, std::string_view data,
                           const Writer& writer, std::error_code* failure, Debris* debris) {
  if (writer) writer(data);
  return SaveMapTile(x, y, z, provider, data, failure, debris);
}

}  // namespace tileproxy::storage
