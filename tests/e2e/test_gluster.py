"""Two instances sharing one store on GlusterFS, as an operator who outgrows
one machine runs them: each server on its own FUSE mount of one distributed
volume of two bricks. Concurrent misses of the same tiles through both leave
one whole file per tile, read back through the other mount; a kill -9 during
misses leaves only whole tiles under tile names (the named temporaries of
writes under way are no tiles, and the store tool's prune clears them); with
hot tiles on, a tile deleted through one mount is fetched again by the other
instance."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import gluster

if SKIP is None:
    SKIP = gluster.unavailable() or gluster.enter_pid_namespace()

import http.client
import os
import shutil
import subprocess
import threading
import time
import unittest

import harness
import standin
import storefs
from harness import Server
from standin import tile_bytes
from storefs import KEY

STORE_BIN = os.environ.get("TILEPROXY_STORE_BIN") or os.path.join(os.path.dirname(harness.BIN), "tileproxy-store")

# Tiles of real sizes (5 to 54 KB) for the shared misses; larger ones for the
# kill, so that writes are surely under way when it comes.
SHARED = [(200 + i % 8, i // 8, 12) for i in range(32)]
KILLED = [(300 + i % 10, i // 10, 9) for i in range(200)]
CLIENTS = 8
HOT = (400, 7, 10)
REFRESHED = (410, 3, 11)


def shared_size(x):
    return 5000 + (x - 200) * 7000


def killed_size(x):
    return 70000 + (x - 300) * 10000


def expected(x, y, z):
    size = shared_size(x) if x < 300 else killed_size(x)
    return tile_bytes(x, y, z, size)


def fetch(s, x, y, z):
    return s.request("GET", "/wmts/%s?x=%d&y=%d&z=%d" % (KEY, x, y, z), timeout=60)


def tile_path(cwd, x, y, z):
    return os.path.join(cwd, "tiles", KEY, "tiles_v1", str(z), str(x), "%d.png" % y)


def refuses_malformed(setting):
    """Whether the server knows the setting: one that does stops with status 2
    and a message naming it when the value is malformed; one that does not
    ignores it and listens."""
    s = Server(env={setting: "not-a-number"}, wait=False)
    try:
        s.wait_listening()
        return False
    except RuntimeError:
        if s.proc.returncode == 2 and setting in s.stderr():
            return True
        raise
    finally:
        s.stop()


class Gluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if SKIP:
            raise unittest.SkipTest(SKIP)
        cls.net = standin.Network()
        try:
            for x in {x for x, _, _ in SHARED}:
                # Late answers, so that both instances miss each tile together.
                cls.net.tiles.rule(x, size=shared_size(x), delay=0.3)
            for x in {x for x, _, _ in KILLED}:
                cls.net.tiles.rule(x, size=killed_size(x))
            cls.volume = gluster.Volume(mounts=2)
        except BaseException:
            cls.net.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.volume.close()
            daemons, mounts = cls.volume.leftovers()
        finally:
            cls.net.close()
        if daemons or mounts:
            raise AssertionError("left behind: daemons %s, mounts %s" % (daemons, mounts))

    def setUp(self):
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()

    def workdirs(self, name):
        """The same directory seen through each mount: a server's working
        directory, whose ./tiles is then the shared store."""
        dirs = [os.path.join(m, name) for m in self.volume.mounts]
        os.makedirs(dirs[0])
        deadline = time.time() + 10
        while not all(os.path.isdir(d) for d in dirs):
            self.assertLess(time.time(), deadline, "%s not seen through every mount" % name)
            time.sleep(0.02)
        return dirs

    def server(self, cwd, env=None, **kw):
        s = Server(env=self.net.env(**(env or {})), cwd=cwd, **kw)
        self.servers.append(s)
        return s

    def check_whole_tiles(self, cwd, expect_tiles=None):
        """The store as one mount shows it: only whole tiles under tile names,
        nothing but named temporaries beside them. Returns (tiles, temporaries)."""
        tiles, temps, other = storefs.store_contents(cwd)
        # A mount's entry and attribute caches (a second by default) may hide
        # what the other mount has just written: wait that long for it.
        deadline = time.time() + 3
        while expect_tiles is not None and len(tiles) < len(expect_tiles) and time.time() < deadline:
            time.sleep(0.1)
            tiles, temps, other = storefs.store_contents(cwd)
        self.assertEqual(other, [])
        for (key, x, y, z), data in sorted(tiles.items()):
            self.assertEqual(key, KEY)
            self.assertTrue(data == expected(x, y, z), "tile %d/%d/%d is not what the upstream sent" % (z, x, y))
        if expect_tiles is not None:
            self.assertEqual(sorted(tiles), sorted((KEY,) + t for t in expect_tiles))
        return tiles, temps

    def test_concurrent_misses_through_both_mounts(self):
        dirs = self.workdirs("shared")
        servers = [self.server(d) for d in dirs]
        answers = []
        lock = threading.Lock()

        def one(s, x, y, z):
            try:
                status, _, body = fetch(s, x, y, z)
                result = (status, body == expected(x, y, z))
            except (OSError, http.client.HTTPException) as e:
                result = (repr(e), False)
            with lock:
                answers.append(result)
        threads = [threading.Thread(target=one, args=(s,) + t) for t in SHARED for s in servers for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(answers, [(200, True)] * len(threads))
        for s in servers:
            self.assertEqual(s.stderr(), "")
        # Each instance's writes, read through the other's mount, and the other way round.
        for d in reversed(dirs):
            _, temps = self.check_whole_tiles(d, SHARED)
            self.assertEqual(temps, [])
        # A second round is all store hits: nothing more goes upstream.
        mark = len(self.net.tiles.requests())
        for s in servers:
            for t in SHARED[:8]:
                self.assertEqual(fetch(s, *t)[0], 200)
        self.assertEqual(len(self.net.tiles.requests()), mark)

    def kill_during_misses(self, name):
        """Starts every miss at once on the first mount's instance and kills
        it with SIGKILL while some tiles are stored and a write is under way.
        Returns the working directories and the tiles stored by then."""
        dirs = self.workdirs(name)
        env = {}
        if storefs.shim_unavailable() is None:
            # Large writes cut in two with a pause between, as a slow disk does.
            env = storefs.shim_env(os.path.join(self.volume.root, name + "-shim.log"), slow_write_ms=40)
        s = self.server(dirs[0], env=env)

        # A few clients asking one miss after another keep writes going for a
        # while, rather than in one burst that may be over before it is seen.
        def client(tiles):
            for t in tiles:
                try:
                    fetch(s, *t)
                except (OSError, http.client.HTTPException):
                    return  # cut off by the kill
        threads = [threading.Thread(target=client, args=(KILLED[i::CLIENTS],)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        try:
            # Tiles only ever become stored, so once three are, the kill waits
            # for nothing but a write under way (a cheap look at /proc).
            deadline = time.time() + 60
            while len(storefs.store_contents(dirs[0])[0]) < 3:
                self.assertLess(time.time(), deadline, "no tile stored")
                time.sleep(0.01)
            while storefs.files_open(s.proc.pid, dirs[0]) < 1:
                self.assertLess(time.time(), deadline, "no moment with writes under way")
                time.sleep(0.001)
        finally:
            s.proc.kill()
            s.stop()
            for t in threads:
                t.join(120)
        tiles, temps = self.check_whole_tiles(dirs[1])
        self.assertLess(len(tiles), len(KILLED))
        # The write open at the kill was a named temporary not yet linked in.
        self.assertGreaterEqual(len(temps), 1)
        # What a write under way left: a part of its tile (or all of it when the
        # kill fell between the last write and the link), never under its name.
        for path in temps:
            column = os.path.dirname(path)
            x, z = int(os.path.basename(column)), int(os.path.basename(os.path.dirname(column)))
            y = int(os.path.basename(path)[1:].split(".")[0])
            with open(path, "rb") as f:
                self.assertTrue(expected(x, y, z).startswith(f.read()), path)
        return dirs, tiles, temps

    def test_kill_during_misses_leaves_only_whole_tiles(self):
        # FUSE has no O_TMPFILE: the store writes named temporaries here.
        self.assertFalse(storefs.tmpfile_supported(self.volume.mounts[0]))
        dirs, stored, temps = self.kill_during_misses("killed")
        # The other instance answers every tile whole, fetching exactly those
        # that were not stored, and leaves the temporaries alone.
        mark = len(self.net.tiles.requests())
        s = self.server(dirs[1])
        answers = {}

        def client(tiles):
            for t in tiles:
                status, _, body = fetch(s, *t)
                answers[t] = (status, body == expected(*t))
        threads = [threading.Thread(target=client, args=(KILLED[i::CLIENTS],)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(answers, {t: (200, True) for t in KILLED})
        fetched = {standin.coordinates(r.target) for r in self.net.tiles.requests()[mark:]}
        self.assertEqual(fetched, {t for t in KILLED if (KEY,) + t not in stored})
        _, left = self.check_whole_tiles(dirs[0], KILLED)
        self.assertEqual(sorted(left), sorted(p.replace(dirs[1], dirs[0], 1) for p in temps))

    def test_prune_clears_the_leftover_temporaries(self):
        if not os.access(STORE_BIN, os.X_OK):
            self.skipTest("tileproxy-store is not built (%s)" % STORE_BIN)
        dirs, stored, temps = self.kill_during_misses("pruned")
        # Leftovers go once they are an hour old: make these two hours old.
        # Through the mount the tool walks: another mount's client may go on
        # showing the recent time it holds for up to its attribute time-out.
        hours_ago = time.time() - 2 * 3600
        for path in temps:
            os.utime(path.replace(dirs[1], dirs[0], 1), (hours_ago, hours_ago))
        proc = subprocess.run([STORE_BIN, "prune", "-store", os.path.join(dirs[0], "tiles"), "-older-than", "720h"],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        for d in dirs:
            tiles, left = self.check_whole_tiles(d)
            self.assertEqual(left, [], d)
            self.assertEqual(sorted(tiles), sorted(stored), d)

    def test_a_refreshed_tile_is_replaced_whole_for_readers_on_both_mounts(self):
        if not refuses_malformed("TILEPROXY_TILE_TTL"):
            self.skipTest("this server has no tile expiry: a malformed TILEPROXY_TILE_TTL is not refused")
        dirs = self.workdirs("refresh")
        x, y, z = REFRESHED
        self.net.tiles.rule(x, size=20000)
        old = tile_bytes(x, y, z, 20000)
        new = bytes(range(251)) * 200  # no prefix of the old: a mix of the two would show
        refresher = self.server(dirs[0], env={"TILEPROXY_TILE_TTL": "60"})
        reader = self.server(dirs[1])  # expiry off: it only reads what the other stores
        self.assertEqual(fetch(refresher, *REFRESHED)[2], old)
        self.assertEqual(fetch(reader, *REFRESHED)[2], old)
        hours_ago = time.time() - 7200
        os.utime(tile_path(dirs[0], *REFRESHED), (hours_ago, hours_ago))
        self.net.tiles.rule(x, body=new)
        mark = len(self.net.tiles.requests())

        # Clients of both instances ask on and on while the tile is replaced:
        # each gets the old tile or the new one, whole, from the store.
        seen, wrong = set(), []
        done = threading.Event()

        def ask_on_and_on(s):
            while not done.is_set():
                status, _, body = fetch(s, *REFRESHED)
                if status == 200 and body in (old, new):
                    seen.add((s is reader, body == new))
                else:
                    wrong.append((status, len(body)))
        threads = [threading.Thread(target=ask_on_and_on, args=(s,)) for s in (refresher, reader, reader)]
        for t in threads:
            t.start()
        try:
            self.assertTrue(refresher.wait_stdout("REFRESH: refreshed ", 30), refresher.stdout())
            deadline = time.time() + 10
            while (True, True) not in seen and time.time() < deadline:
                time.sleep(0.05)
        finally:
            done.set()
            for t in threads:
                t.join(60)
        self.assertEqual(wrong, [])
        self.assertIn((True, True), seen)  # the other mount's instance serves the new tile
        self.assertIn((False, True), seen)
        # The refresh was the one fetch: neither instance took the tile for missing meanwhile.
        self.assertEqual(len(self.net.tiles.requests()), mark + 1)
        for d in dirs:
            with open(tile_path(d, *REFRESHED), "rb") as f:
                self.assertEqual(f.read(), new)
        self.assertEqual(storefs.store_contents(dirs[1])[1], [])  # no temporary left beside it
        self.assertEqual(refresher.stderr() + reader.stderr(), "")

    def test_hot_tile_deleted_through_one_mount_is_fetched_again_by_the_other(self):
        if not refuses_malformed("TILEPROXY_HOT_TILES"):
            self.skipTest("this server has no hot tiles: a malformed TILEPROXY_HOT_TILES is not refused")
        dirs = self.workdirs("hot")
        env = {"TILEPROXY_HOT_TILES": "64"}
        first = self.server(dirs[0], env=env)
        x, y, z = HOT
        self.net.tiles.rule(x, size=20000)
        before = tile_bytes(x, y, z, 20000)
        second = self.server(dirs[1], env=env)
        self.assertEqual(fetch(first, *HOT)[2], before)
        for _ in range(3):  # a store hit, then hot
            self.assertEqual(fetch(second, *HOT)[2], before)
        asked = [r for r in self.net.tiles.requests() if standin.coordinates(r.target) == HOT]
        self.assertEqual(len(asked), 1)

        self.net.tiles.rule(x, size=30000)
        after = tile_bytes(x, y, z, 30000)
        os.unlink(tile_path(dirs[0], *HOT))
        deadline = time.time() + 10
        while True:
            status, _, body = fetch(second, *HOT)
            self.assertEqual(status, 200)
            if body == after:
                break
            self.assertEqual(body, before)
            self.assertLess(time.time(), deadline, "the deleted tile was still served")
            time.sleep(0.05)
        with open(tile_path(dirs[0], *HOT), "rb") as f:
            self.assertEqual(f.read(), after)


if __name__ == "__main__":
    unittest.main()
