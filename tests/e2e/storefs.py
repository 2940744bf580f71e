"""The tile store's file system under test: a tmpfs of the test's own (inside
the private mount namespace of netns.py), a preloaded shim that bends the
server's file calls without changing the server (refusing O_TMPFILE, so the
named-temporary write path is taken; cutting each large file write in two
with a pause between, as a slow disk does), checks of what a store holds, and
a test class that brings these together with the stand-in upstreams."""

import atexit
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

import harness
import standin

KEY = "ostrel"  # tiles come from the mirror: plain HTTP to the stand-in
TILE_NAME = re.compile(r"^-?\d+\.png$")
TEMP_NAME = re.compile(r"^\.-?\d+\.png\.tmp-\d+-\d+$")

# The README's clean-up command for temporaries of a crashed writer.
STALE_TEMPORARIES = ["find", "tiles", "-path", "*/tiles_v1/*", "-name", ".*.png.tmp-*", "-mmin", "+60", "-delete"]

_SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef ssize_t (*write_fn)(int, const void*, size_t);

static void note(const char* what) {
  const char* log = getenv("TILEPROXY_SHIM_LOG");
  static open_fn real_open;
  if (!log) return;
  if (!real_open) real_open = (open_fn)dlsym(RTLD_NEXT, "open");
  int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static write_fn real_write;
  if (!real_write) real_write = (write_fn)dlsym(RTLD_NEXT, "write");
  real_write(fd, what, strlen(what));
  close(fd);
}

static int refused(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE || !getenv("TILEPROXY_SHIM_NO_TMPFILE")) return 0;
  note("no-tmpfile\n");
  errno = EOPNOTSUPP;
  return 1;
}

#define OPEN(name)                                                   \
  int name(const char* path, int flags, ...) {                       \
    static open_fn next;                                             \
    va_list ap;                                                      \
    va_start(ap, flags);                                             \
    mode_t mode = va_arg(ap, mode_t);                                \
    va_end(ap);                                                      \
    if (refused(flags)) return -1;                                   \
    if (!next) next = (open_fn)dlsym(RTLD_NEXT, #name);              \
    return next(path, flags, mode);                                  \
  }
#define OPENAT(name)                                                 \
  int name(int dir, const char* path, int flags, ...) {              \
    static openat_fn next;                                           \
    va_list ap;                                                      \
    va_start(ap, flags);                                             \
    mode_t mode = va_arg(ap, mode_t);                                \
    va_end(ap);                                                      \
    if (refused(flags)) return -1;                                   \
    if (!next) next = (openat_fn)dlsym(RTLD_NEXT, #name);            \
    return next(dir, path, flags, mode);                             \
  }
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)

ssize_t write(int fd, const void* buf, size_t n) {
  static write_fn next;
  static long pause_ms = -1;
  struct stat st;
  if (!next) next = (write_fn)dlsym(RTLD_NEXT, "write");
  if (pause_ms < 0) {
    const char* v = getenv("TILEPROXY_SHIM_SLOW_WRITE_MS");
    pause_ms = v ? atol(v) : 0;
  }
  if (pause_ms > 0 && n >= 65536 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ssize_t done = next(fd, buf, n / 2);
    note("slow-write\n");
    struct timespec ts = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
    return done;
  }
  return next(fd, buf, n);
}
"""

_shim_dir = None
_shim_lock = threading.Lock()


# The standard-error line of a tile not kept or of debris at a tile's name.
STORE_LINE = re.compile(r"^store: ([a-z_]+): (\./tiles/\S+\.png): (.+) \((\d+) failures? of this reason since the "
                        r"last such line\)$")


def store_line_reason(line):
    """The reason a store line names; fails on any other line."""
    m = STORE_LINE.match(line)
    if not m:
        raise AssertionError("not a store failure line: %r" % line)
    return m.group(1)


def shim_unavailable():
    """Why the shim can't take effect on this machine or binary, or None."""
    for tool in ("cc", "nm"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    # A sanitizer runtime linked into the binary itself defines these calls
    # there, ahead of anything preloaded.
    out = subprocess.run(["nm", "-D", "--defined-only", harness.BIN], capture_output=True, text=True).stdout
    own = {line.split()[-1] for line in out.splitlines() if line.split()}
    if own & {"open", "write"}:
        return "the binary defines open() and write() itself (a statically linked sanitizer runtime)"
    return None


def shim_path():
    global _shim_dir
    with _shim_lock:
        if _shim_dir is None:
            _shim_dir = tempfile.mkdtemp(prefix="tileproxy-shim-")
            atexit.register(shutil.rmtree, _shim_dir, True)
            src = os.path.join(_shim_dir, "shim.c")
            with open(src, "w") as f:
                f.write(_SHIM_SOURCE)
            subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", os.path.join(_shim_dir, "shim.so"), src, "-ldl"],
                           check=True)
        return os.path.join(_shim_dir, "shim.so")


def shim_env(log, no_tmpfile=False, slow_write_ms=0):
    """Settings that preload the shim into the server; log receives one line
    per refused O_TMPFILE open ("no-tmpfile") and per cut write ("slow-write")."""
    env = harness.preload_env(shim_path())
    env["TILEPROXY_SHIM_LOG"] = log
    if no_tmpfile:
        env["TILEPROXY_SHIM_NO_TMPFILE"] = "1"
    if slow_write_ms:
        env["TILEPROXY_SHIM_SLOW_WRITE_MS"] = str(slow_write_ms)
    return env


def shim_notes(log):
    try:
        with open(log) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def tmpfile_supported(directory):
    try:
        fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600)
    except OSError:
        return False
    os.close(fd)
    return True


def mount_tmpfs(path, size="256m", inodes=None):
    os.makedirs(path, exist_ok=True)
    opts = "size=%s,mode=0755" % size
    if inodes is not None:
        opts += ",nr_inodes=%d" % inodes
    subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", path], check=True)


def remount_read_only(path):
    subprocess.run(["mount", "-o", "remount,ro", path], check=True)


def unmount(path):
    subprocess.run(["umount", "-l", path], check=False, stderr=subprocess.DEVNULL)


def listing(root):
    """Every directory and file below root, as relative paths, sorted."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for name in dirnames + filenames:
            out.append(os.path.normpath(os.path.join(rel, name)))
    return sorted(out)


def store_contents(cwd):
    """({(key, x, y, z): bytes} of the tile files, [temporary paths], [other files])."""
    tiles, temps, other = {}, [], []
    root = os.path.join(cwd, "tiles")
    for dirpath, _, filenames in os.walk(root):
        parts = os.path.relpath(dirpath, root).split(os.sep)
        for name in filenames:
            path = os.path.join(dirpath, name)
            if len(parts) == 4 and parts[1] == "tiles_v1" and TILE_NAME.match(name):
                with open(path, "rb") as f:
                    tiles[(parts[0], int(parts[3]), int(name[:-4]), int(parts[2]))] = f.read()
            elif TEMP_NAME.match(name):
                temps.append(path)
            else:
                other.append(path)
    return tiles, temps, other


def files_open(pid, cwd):
    """How many files below cwd/tiles the process holds open. Where every
    request is a miss these are its tile writes: an unnamed O_TMPFILE file
    shows as "#<inode> (deleted)", a named one by its name."""
    root = os.path.join(cwd, "tiles") + "/"
    count = 0
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return 0
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith(root):
                count += 1
        except OSError:
            pass
    return count


class StoreTestCase(unittest.TestCase):
    """The stand-in upstreams for the class, with the tile rules in `rules`
    (x -> keyword arguments of standin.Rule), and for each test a scratch
    working directory whose store, self.store, a test may mount a tmpfs on.
    Set `netns_skip` to what netns.enter() returned."""

    netns_skip = None
    rules = {}

    @classmethod
    def setUpClass(cls):
        reason = cls.netns_skip or shim_unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.net = standin.Network()
        for x, rule in cls.rules.items():
            cls.net.tiles.rule(x, **rule)

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="tileproxy-store-")
        self.store = os.path.join(self.cwd, "tiles")

    def tearDown(self):
        unmount(self.store)
        shutil.rmtree(self.cwd, ignore_errors=True)

    @staticmethod
    def fetch(s, x, y, z):
        return s.request("GET", "/wmts/%s?x=%d&y=%d&z=%d" % (KEY, x, y, z), timeout=60)

    def fetch_all(self, s, tiles):
        """Asks for every tile at once; {(x, y, z): (status, headers, body)}."""
        results = {}

        def one(t):
            results[t] = self.fetch(s, *t)
        threads = [threading.Thread(target=one, args=(t,)) for t in tiles]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results
