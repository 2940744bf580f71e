"""TILEPROXY_STORE_MAX_SIZE against the real server, with a stand-in mirror on
loopback as the "ostrel" upstream: over the ceiling, the least recently used
tiles go until the store is at 90% of it, and the tiles in use stay; a
removed tile is fetched again as any miss; terrain files are never touched; a
tile being sent while it is removed reaches its client whole; kill -9 during
removals leaves only whole tiles and no temporaries; two instances on one
store share one total and remove what one would; malformed values stop
start-up."""

import fcntl
import os
import signal
import socket
import tempfile
import time
import unittest

import harness
import standin
from harness import Server
from standin import tile_bytes

for _name in ("HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
    os.environ.pop(_name, None)

DEADLINE = 60  # seconds any condition below may take on a busy machine
SIZE = 10000   # bytes of each tile the mirror sends
TOTAL_NAME = ".tileproxy-store-bytes"


def path_of(x, y=1, z=12):
    return "/wmts/ostrel?x=%d&y=%d&z=%d" % (x, y, z)


def file_of(cwd, x, y=1, z=12):
    return os.path.join(cwd, "tiles", "ostrel", "tiles_v1", str(z), str(x), "%d.png" % y)


def tiles_in(cwd):
    """{path: size} of every file below the store's source directories."""
    out = {}
    root = os.path.join(cwd, "tiles", "ostrel")
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            try:
                out[p] = os.path.getsize(p)
            except FileNotFoundError:
                pass  # removed since the directory was read
    return out


def wait_until(condition, timeout=DEADLINE):
    return harness.wait_until(condition, timeout)


def metric(s, name, source="ostrel"):
    """A source's series, or the series without labels when there is none."""
    value = harness.metric(s.metrics_port, name, source=source)
    return harness.metric(s.metrics_port, name) if value is None else value


def plant(cwd, x, y, z, size, when):
    """A tile put in the store by hand, last used and modified at when."""
    p = file_of(cwd, x, y, z)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(tile_bytes(x, y, z, size))
    os.utime(p, (when, when))
    return p


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mirror = standin.Mirror()

    @classmethod
    def tearDownClass(cls):
        cls.mirror.close()

    def setUp(self):
        self.mirror.rules.clear()
        self.mirror.clear()

    def start(self, ceiling, cwd=None, **env):
        full = {"TILEPROXY_MIRROR_HOST": self.mirror.host, "TILEPROXY_STORE_MAX_SIZE": ceiling}
        full.update(env)
        return Server(env=full, cwd=cwd, metrics=True)

    def fetch(self, s, x):
        self.mirror.rule(x, size=SIZE)
        status, _, body = s.request("GET", path_of(x))
        self.assertEqual((status, body), (200, tile_bytes(x, 1, 12, SIZE)))


class Ceiling(Base):
    def test_the_ceiling_is_held_and_the_tiles_in_use_stay(self):
        with self.start("200000") as s:  # 20 tiles of 10000 bytes fit
            self.assertTrue(s.wait_stdout("CEILING: the store holds 0.00B in 0 tiles", DEADLINE))
            for x in range(18):
                self.fetch(s, x)
            time.sleep(1.1)  # the uses below come a second later than the stores above
            favourites = range(0, 18, 3)
            for _ in range(40):  # one hit in four is noted: every favourite is, surely
                for x in favourites:
                    self.assertEqual(s.request("GET", path_of(x))[0], 200)
            time.sleep(1.1)
            for x in range(100, 104):  # 22 tiles: over the ceiling by two
                self.fetch(s, x)
            self.assertTrue(s.wait_stdout("CEILING: removed 4 tiles (39.06kB) least recently used; the store "
                                          "holds 175.78kB of 195.31kB\n", DEADLINE), s.stdout())
            files = tiles_in(s.cwd)
            self.assertEqual(sum(files.values()), 180000)
            for x in list(favourites) + list(range(100, 104)):
                self.assertIn(file_of(s.cwd, x), files)
            gone = [x for x in range(18) if file_of(s.cwd, x) not in files]
            self.assertEqual(len(gone), 4)
            self.assertFalse(set(gone) & set(favourites))
            self.assertEqual(metric(s, "tileproxy_store_removed_tiles_total"), 4)
            self.assertEqual(metric(s, "tileproxy_store_removed_bytes_total"), 40000)
            self.assertTrue(wait_until(lambda: metric(s, "tileproxy_store_bytes") == 180000))
            self.assertEqual(metric(s, "tileproxy_store_ceiling_bytes"), 200000)
            # A removed tile is a miss again: fetched, passed on and stored.
            misses = s.wait_count("RESOURCE: {} ", 22)
            self.fetch(s, gone[0])
            self.assertEqual(s.wait_count("RESOURCE: {} ", misses + 1), misses + 1)
            self.assertTrue(wait_until(lambda: os.path.exists(file_of(s.cwd, gone[0]))))
            self.assertEqual(s.stderr(), "")

    def test_a_store_over_the_ceiling_at_start_is_brought_down_and_terrain_is_never_touched(self):
        with harness_dir() as cwd:
            now = time.time()
            for i in range(30):
                plant(cwd, 500 + i, 1, 12, SIZE, now - 3600 + i)
            terrain = os.path.join(cwd, "tiles", "tilesterrain", "0", "0", "0.terrain")
            os.makedirs(os.path.dirname(terrain))
            with open(terrain, "wb") as f:
                f.write(b"t" * 500000)
            os.utime(terrain, (now - 86400, now - 86400))
            with self.start("100000", cwd=cwd) as s:
                self.assertTrue(s.wait_stdout("CEILING: the store holds 292.97kB in 30 tiles", DEADLINE))
                self.assertTrue(s.wait_stdout("CEILING: removed 21 tiles", DEADLINE), s.stdout())
                files = tiles_in(cwd)
                # The oldest went; the store is at 90% of its ceiling.
                self.assertEqual(sorted(files), sorted(file_of(cwd, 500 + i) for i in range(21, 30)))
                self.assertTrue(os.path.exists(terrain))
                self.assertEqual(s.request("GET", "/terrain/tilesterrain/0/0/0.terrain")[0], 200)
                self.assertTrue(wait_until(lambda: metric(s, "tileproxy_store_bytes") == 90000))

    def test_a_tile_being_sent_while_it_is_removed_reaches_its_client_whole(self):
        big = 30 << 20
        with harness_dir() as cwd:
            plant(cwd, 600, 1, 12, big, time.time() - 3600)
            store = os.path.join(cwd, "tiles")
            # Another instance's removal round holds the store's total: this
            # one waits its turn until the client has begun to read.
            turn = open(os.path.join(store, TOTAL_NAME), "a+")
            fcntl.lockf(turn, fcntl.LOCK_EX)
            try:
                with self.start("1MB", cwd=cwd) as s:
                    self.assertTrue(s.wait_stdout("CEILING: the store holds 30.00MB in 1 tile", DEADLINE))
                    c = socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE)
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                    c.sendall(("GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % path_of(600)).encode())
                    first = c.recv(65536)
                    self.assertTrue(first.startswith(b"HTTP/1.1 200 "))
                    fcntl.lockf(turn, fcntl.LOCK_UN)
                    self.assertTrue(wait_until(lambda: not os.path.exists(file_of(cwd, 600))))
                    data = first
                    while True:
                        chunk = c.recv(1 << 20)
                        if not chunk:
                            break
                        data += chunk
                        if b"\r\n\r\n" in data and len(data.split(b"\r\n\r\n", 1)[1]) >= big:
                            break
                    c.close()
                    head, body = data.split(b"\r\n\r\n", 1)
                    self.assertIn(b"Content-Length: %d" % big, head)
                    self.assertEqual(body, tile_bytes(600, 1, 12, big))
                    self.assertTrue(s.wait_stdout("CEILING: removed 1 tile (30.00MB)", DEADLINE))
            finally:
                turn.close()

    def test_kill_9_during_removals_leaves_whole_tiles_and_no_temporaries(self):
        with harness_dir() as cwd:
            now = time.time()
            count, size = 20000, 1100
            for i in range(count):
                plant(cwd, i // 100, i % 100, 14, size, now - 86400 + i)
            # The oldest tile goes first: once it is gone, the round is under way.
            first = file_of(cwd, 0, 0, 14)
            s = self.start("2MB", cwd=cwd)
            try:
                self.assertTrue(wait_until(lambda: not os.path.exists(first), DEADLINE))
                s.proc.send_signal(signal.SIGKILL)
                s.proc.wait(DEADLINE)
            finally:
                s.stop()
            left = tiles_in(cwd)
            self.assertLess(len(left), count)
            self.assertGreater(sum(left.values()), 2 * 1048576, "the kill came after the round, not during it")
            for p, n in left.items():
                name = os.path.basename(p)
                self.assertRegex(name, r"^\d+\.png$")
                z, x, y = 14, int(os.path.basename(os.path.dirname(p))), int(name[:-4])
                with open(p, "rb") as f:
                    self.assertEqual(f.read(), tile_bytes(x, y, z, size), p)
            # Started again, the next instance finishes the job from the store as it is.
            with self.start("2MB", cwd=cwd) as s:
                self.assertTrue(wait_until(lambda: sum(tiles_in(cwd).values()) <= 2 * 1048576 * 0.9, DEADLINE))
                self.assertTrue(s.wait_stdout("CEILING: the store holds", DEADLINE))


class TwoInstances(Base):
    def test_two_instances_on_one_store_share_the_total_and_the_work(self):
        with harness_dir() as cwd:
            a = self.start("300000", cwd=cwd)
            b = self.start("300000", cwd=cwd)
            try:
                for s in (a, b):
                    self.assertTrue(s.wait_stdout("CEILING: the store holds", DEADLINE))
                # 50 tiles through both, 500000 bytes: each alone stores 250000, under the ceiling.
                for x in range(700, 750):
                    self.fetch(a if x % 2 else b, x)
                self.assertTrue(wait_until(lambda: sum(tiles_in(cwd).values()) <= 270000))
                time.sleep(1.5)  # a second round, should there be one, has had its time
                on_disk = sum(tiles_in(cwd).values())
                removed = [metric(s, "tileproxy_store_removed_bytes_total") for s in (a, b)]
                # At most one round per instance: the second finds the total down already.
                self.assertGreaterEqual(on_disk, 250000)
                self.assertEqual(sum(removed), 500000 - on_disk)
                self.assertTrue(wait_until(lambda: metric(a, "tileproxy_store_bytes") == on_disk and
                                           metric(b, "tileproxy_store_bytes") == on_disk))
            finally:
                a.stop()
                b.stop()


class Settings(unittest.TestCase):
    def test_malformed_values_stop_start_up(self):
        lead = ("TILEPROXY_STORE_MAX_SIZE must be a size such as 20GB or 500MB (a number with KB, MB, GB or TB "
                "after it), above 0, not \"%s\": %s")
        cases = (
            ("0", "the store needs room for a tile"),
            ("", "the size must be specified as a suffix e.g 5MB"),
            ("20XB", "bad size suffix: XB"),
            ("-5GB", "size cannot be negative"),
        )
        for value, why in cases:
            with self.subTest(value=value):
                code, out, err = harness.refused({"TILEPROXY_STORE_MAX_SIZE": value}, DEADLINE)
                self.assertEqual(code, 2)
                self.assertEqual(err, "tileproxy: " + lead % (value, why) + "\n")
                self.assertNotIn("Port::", out)

    def test_the_packaged_settings_file_names_both_commented_out(self):
        with open(os.path.join(harness.HERE, "..", "..", "packaging", "tileproxy.env")) as f:
            text = f.read()
        self.assertRegex(text, r"(?m)^#TILEPROXY_TILE_TTL=\d+$")
        self.assertRegex(text, r"(?m)^#TILEPROXY_STORE_MAX_SIZE=\d+(\.\d+)?[KMGT]B$")


class harness_dir:
    """A scratch working directory for servers started on one store."""

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tileproxy-e2e-")
        os.makedirs(os.path.join(self.tmp.name, "tiles"))
        return self.tmp.name

    def __exit__(self, *exc):
        self.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
