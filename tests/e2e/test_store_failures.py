"""A store that can't take the tiles: full (a small tmpfs), out of inodes, and
read-only, each on both write paths (O_TMPFILE, and named temporaries where it
is refused). Clients still get every fetched tile with 200, stored tiles are
still served, and nothing partial or temporary is left behind."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import os
import shutil
import tempfile
import threading
import unittest

import standin
import storefs
from harness import Server
from standin import tile_bytes

KEY = "ostrel"
SIZE = 300000

net = None


def setUpModule():
    global net
    if SKIP:
        raise unittest.SkipTest(SKIP)
    net = standin.Network()


def tearDownModule():
    if net:
        net.close()


def fetch_all(s, tiles):
    results = {}

    def one(t):
        x, y, z = t
        results[t] = s.request("GET", "/wmts/%s?x=%d&y=%d&z=%d" % (KEY, x, y, z), timeout=60)
    threads = [threading.Thread(target=one, args=(t,)) for t in tiles]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class StoreFailures(unittest.TestCase):
    def setUp(self):
        reason = storefs.shim_unavailable()
        if reason:
            self.skipTest(reason)
        self.cwd = tempfile.mkdtemp(prefix="tileproxy-store-")
        self.store = os.path.join(self.cwd, "tiles")

    def tearDown(self):
        storefs.unmount(self.store)
        shutil.rmtree(self.cwd, ignore_errors=True)

    def serve_misses(self, tiles, no_tmpfile):
        """Fetches every tile at once through a fresh server; each answer must
        be the whole tile with 200. Returns the shim's notes."""
        for x in {x for x, _, _ in tiles}:
            net.tiles.rule(x, size=SIZE)
        log = os.path.join(self.cwd, "shim-%d.log" % no_tmpfile)
        with Server(env=net.env(**storefs.shim_env(log, no_tmpfile=no_tmpfile)), cwd=self.cwd) as s:
            for (x, y, z), (status, headers, body) in fetch_all(s, tiles).items():
                self.assertEqual(status, 200, (x, y, z))
                self.assertTrue(body == tile_bytes(x, y, z, SIZE), (x, y, z))
            self.assertEqual(s.stderr(), "")
        return storefs.shim_notes(log)

    def check_nothing_partial(self):
        tiles, temps, other = storefs.store_contents(self.cwd)
        self.assertEqual((temps, other), ([], []))
        for (key, x, y, z), data in tiles.items():
            self.assertTrue(data == tile_bytes(x, y, z, SIZE), (x, y, z))
        return tiles

    def test_full_store(self):
        for no_tmpfile in (False, True):
            with self.subTest(no_tmpfile=no_tmpfile):
                storefs.mount_tmpfs(self.store, size="1m")  # room for three tiles at most
                tiles = [(200 + i, i, 9) for i in range(8)]
                notes = self.serve_misses(tiles, no_tmpfile)
                self.assertEqual("no-tmpfile" in notes, no_tmpfile)
                stored = self.check_nothing_partial()
                self.assertLess(len(stored), len(tiles))
                storefs.unmount(self.store)

    def test_store_out_of_inodes(self):
        for no_tmpfile in (False, True):
            with self.subTest(no_tmpfile=no_tmpfile):
                # Inodes for the directories down to one column and one file:
                # the second tile there and the next column don't fit.
                storefs.mount_tmpfs(self.store, size="64m", inodes=6)
                self.serve_misses([(210, 0, 9), (210, 1, 9), (211, 0, 9)], no_tmpfile)
                self.assertLessEqual(len(self.check_nothing_partial()), 1)
                storefs.unmount(self.store)

    def test_read_only_store(self):
        for no_tmpfile in (False, True):
            with self.subTest(no_tmpfile=no_tmpfile):
                storefs.mount_tmpfs(self.store, size="16m")
                stored = os.path.join(self.store, KEY, "tiles_v1", "9", "220")
                os.makedirs(stored)
                with open(os.path.join(stored, "0.png"), "wb") as f:
                    f.write(b"stored tile " * 200)
                storefs.remount_read_only(self.store)
                before = storefs.listing(self.store)
                self.serve_misses([(220, 1, 9), (221, 0, 9), (222, 5, 9)], no_tmpfile)
                with Server(env=net.env(), cwd=self.cwd) as s:
                    status, _, body = s.request("GET", "/wmts/%s?x=220&y=0&z=9" % KEY)
                self.assertEqual((status, body), (200, b"stored tile " * 200))
                self.assertEqual(storefs.listing(self.store), before)
                storefs.unmount(self.store)


if __name__ == "__main__":
    unittest.main()
