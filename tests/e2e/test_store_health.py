"""Store failures said out loud, against the real server with the stand-in
mirror: an unwritable store and each kind of debris at a tile's name give one
line on standard error however often they recur, the write-failure counter
of their own reason, and /healthz 503 with the reason until a write
succeeds; debris that is not a directory is replaced by the fetched tile.
A console whose reader has stopped makes /healthz 503 too, until it drains."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import fcntl
import http.client
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import standin
import storefs
from storefs import KEY

TILE = (40, 1, 5)  # x, y, z
OTHER = (41, 1, 5)
REASONS = ("no_permission", "no_space", "other", "debris_empty", "debris_unreadable", "debris_not_regular",
           "debris_dangling_symlink", "debris_directory")


def tile_dir(cwd, t):
    x, _, z = t
    return os.path.join(cwd, "tiles", KEY, "tiles_v1", str(z), str(x))


def tile_file(cwd, t):
    return os.path.join(tile_dir(cwd, t), "%d.png" % t[1])


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class Served(harness.Server):
    """tileproxy with the mirror as KEY and its metrics port on loopback."""

    def __init__(self, net, cwd, settings=None, **kw):
        super().__init__(env=net.env(**(settings or {})), cwd=cwd, metrics=True, **kw)

    def fetch(self, t):
        return self.request("GET", "/wmts/%s?x=%d&y=%d&z=%d" % ((KEY,) + t), timeout=30)

    def health(self):
        return get(self.metrics_port, "/healthz")

    def failures(self):
        text = get(self.metrics_port, "/metrics")[1].decode()
        out = {}
        for line in text.splitlines():
            for r in REASONS:
                if line.startswith('tileproxy_store_write_failures_total{reason="%s",source="%s"} ' % (r, KEY)):
                    out[r] = float(line.rsplit(" ", 1)[1])
        return out


def wait_for(probe, want, timeout):
    """probe() until it gives want or timeout seconds pass; the last value."""
    deadline = time.time() + timeout
    got = probe()
    while got != want and time.time() < deadline:
        time.sleep(0.05)
        got = probe()
    return got


class Scratch(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="tileproxy-health-")
        self.addCleanup(shutil.rmtree, self.cwd, True)


def mkfifo(path):
    os.mkfifo(path)


def unreadable(path):
    with open(path, "wb") as f:
        f.write(b"x" * 3000)
    os.chmod(path, 0)


DEBRIS = [
    # reason, how to make the debris at the tile's name, replaced by the tile
    ("debris_empty", lambda p: open(p, "wb").close(), True),
    ("debris_unreadable", unreadable, True),
    ("debris_not_regular", mkfifo, True),
    ("debris_dangling_symlink", lambda p: os.symlink("nowhere.png", p), True),
    ("debris_directory", os.mkdir, False),
]


class StoreFailuresSeen(Scratch):
    @classmethod
    def setUpClass(cls):
        if SKIP:
            raise unittest.SkipTest(SKIP)
        cls.net = standin.Network()

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def check_told_once(self, s, reason, requests):
        """One store line on standard error, naming reason and the tile's path,
        with the counter at requests and every other reason at 0."""
        want = {r: (requests if r == reason else 0) for r in REASONS}
        self.assertEqual(wait_for(s.failures, want, 5), want)
        # The line is queued after the count: give the console a moment to write it.
        wait_for(lambda: len(s.stderr().splitlines()) >= 1, True, 5)
        lines = s.stderr().splitlines()
        self.assertEqual(len(lines), 1, lines)
        m = storefs.STORE_LINE.match(lines[0])
        self.assertTrue(m, lines[0])
        self.assertEqual((m.group(1), m.group(2), m.group(4)), (reason, "./tiles/%s/tiles_v1/5/40/1.png" % KEY, "1"))

    def test_debris_at_a_tiles_name(self):
        unprivileged = harness.can_drop_privileges()
        for reason, make, replaced in DEBRIS:
            with self.subTest(reason=reason):
                if reason == "debris_unreadable" and not unprivileged:
                    self.skipTest("root's privileges cannot be dropped here: permission bits stop no read of root's")
                cwd = tempfile.mkdtemp(dir=self.cwd)
                os.makedirs(tile_dir(cwd, TILE))
                make(tile_file(cwd, TILE))
                kw = {}
                if unprivileged:
                    # Without root's power to pass permission bits, so that the unreadable file is unreadable.
                    kw["command"] = harness.without_privileges([harness.BIN])
                with Served(self.net, cwd, **kw) as s:
                    self.assertEqual(s.health(), (200, b"ok"))
                    status, _, body = s.fetch(TILE)
                    self.assertEqual((status, body), (200, standin.tile_bytes(*TILE, 2000)))
                    if replaced:
                        with open(tile_file(cwd, TILE), "rb") as f:
                            self.assertEqual(f.read(), body)
                        # The replacing write succeeded: healthy, and the tile now comes from the store.
                        self.assertEqual(s.health(), (200, b"ok"))
                        self.assertEqual(s.fetch(TILE)[0], 200)
                        # Both request lines out, so any fetch line of the second is out too.
                        logged = lambda: s.stdout().count('"/wmts/%s?x=40&' % KEY)
                        self.assertEqual(wait_for(logged, 2, 5), 2, s.stdout())
                        self.assertEqual(s.stdout().count("RESOURCE: "), 1)
                        self.check_told_once(s, reason, 1)
                    else:
                        self.assertTrue(os.path.isdir(tile_file(cwd, TILE)))
                        for _ in range(3):  # each request fails again, told once all the same
                            self.assertEqual(s.fetch(TILE)[0], 200)
                        self.check_told_once(s, reason, 4)
                        self.assertEqual(s.health(), (503, b"store writes failing: debris_directory"))
                        self.assertEqual(s.fetch(OTHER)[0], 200)  # a write that succeeds
                        self.assertEqual(s.health(), (200, b"ok"))
                        self.assertTrue(os.path.isdir(tile_file(cwd, TILE)))

    def test_an_unwritable_store(self):
        tiles = os.path.join(self.cwd, "tiles")
        os.makedirs(tiles)
        subprocess.run(["mount", "--bind", tiles, tiles], check=True)
        self.addCleanup(storefs.unmount, tiles)
        subprocess.run(["mount", "-o", "remount,bind,ro", tiles], check=True)
        with Served(self.net, self.cwd) as s:
            for _ in range(3):
                status, _, body = s.fetch(TILE)
                self.assertEqual((status, len(body)), (200, 2000))
            self.check_told_once(s, "no_permission", 3)
            self.assertEqual(s.health(), (503, b"store writes failing: no_permission"))
            self.assertEqual(get(s.metrics_port, "/healthz", "HEAD"), (503, b""))
            self.assertFalse(os.path.exists(tile_file(self.cwd, TILE)))
            subprocess.run(["mount", "-o", "remount,bind,rw", tiles], check=True)
            self.assertEqual(s.fetch(OTHER)[0], 200)
            self.assertEqual(s.health(), (200, b"ok"))
            self.assertTrue(os.path.exists(tile_file(self.cwd, OTHER)))


    def test_a_refresh_that_cannot_store_its_tile(self):
        """A stale tile's refresh on a read-only store: the old tile is still
        served, and the write that failed is counted and makes /healthz 503,
        as a miss's would."""
        os.makedirs(tile_dir(self.cwd, TILE))
        stored = b"\x89PNG\r\n\x1a\n" + b"o" * 3000
        with open(tile_file(self.cwd, TILE), "wb") as f:
            f.write(stored)
        day_ago = time.time() - 86400
        os.utime(tile_file(self.cwd, TILE), (day_ago, day_ago))
        tiles = os.path.join(self.cwd, "tiles")
        subprocess.run(["mount", "--bind", tiles, tiles], check=True)
        self.addCleanup(storefs.unmount, tiles)
        subprocess.run(["mount", "-o", "remount,bind,ro", tiles], check=True)
        with Served(self.net, self.cwd, settings={"TILEPROXY_TILE_TTL": "3600"}) as s:
            status, _, body = s.fetch(TILE)
            self.assertEqual((status, body), (200, stored))
            want = {r: (1 if r == "no_permission" else 0) for r in REASONS}
            self.assertEqual(wait_for(s.failures, want, 10), want)
            self.assertEqual(s.health(), (503, b"store writes failing: no_permission"))
            told = lambda: "the new tile could not be stored" in s.stderr()
            self.assertTrue(wait_for(told, True, 5), s.stderr())
            with open(tile_file(self.cwd, TILE), "rb") as f:
                self.assertEqual(f.read(), stored)
            subprocess.run(["mount", "-o", "remount,bind,rw", tiles], check=True)
            self.assertEqual(s.fetch(OTHER)[0], 200)
            self.assertEqual(s.health(), (200, b"ok"))


class ConsoleStall(Scratch):
    def test_a_console_nobody_reads(self):
        """Standard output into a pipe that is not read: once it is full and
        lines wait for 10 s, /healthz says so; reading it again clears that."""
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        chosen = []

        def spawn(port):
            chosen.append(harness.free_port())
            while chosen[-1] == port:  # two ports found free one after the other may be the same one
                chosen[-1] = harness.free_port()
            env = dict(os.environ, TILEPROXY_MODE="release", TILEPROXY_METRICS_ADDR="127.0.0.1:%d" % chosen[-1])
            return subprocess.Popen([harness.BIN, "-port", str(port)], cwd=self.cwd, env=env,
                                    stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE)
        proc, port = harness.start_listening(spawn, metrics_port=True)
        metrics_port = chosen[-1]
        os.close(write_end)
        drained = threading.Event()
        try:
            # Request lines until the pipe is full and some wait behind it.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            for _ in range(200):
                conn.request("GET", "/nothing")
                conn.getresponse().read()
            conn.close()
            self.assertEqual(get(metrics_port, "/healthz")[0], 200)  # not 10 s yet
            stalled = (503, b"console stalled: lines waiting, none written for 10 s")
            self.assertEqual(wait_for(lambda: get(metrics_port, "/healthz"), stalled, 30), stalled)

            def drain():
                while os.read(read_end, 65536):
                    pass
                drained.set()
            threading.Thread(target=drain, daemon=True).start()
            self.assertEqual(wait_for(lambda: get(metrics_port, "/healthz"), (200, b"ok"), 10), (200, b"ok"))
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()
            drained.wait(5)
            os.close(read_end)


if __name__ == "__main__":
    unittest.main()
