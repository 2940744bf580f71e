"""A store that can't take the tiles: full (a small tmpfs), out of inodes, and
read-only, each on both write paths (O_TMPFILE, and named temporaries where it
is refused). Clients still get every fetched tile with 200, stored tiles are
still served, and nothing partial or temporary is left behind."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import os
import time
import unittest

import storefs
from harness import Server
from standin import tile_bytes
from storefs import KEY

SIZE = 300000


class StoreFailures(storefs.StoreTestCase):
    netns_skip = SKIP
    rules = {x: {"size": SIZE} for x in range(200, 230)}

    def serve_misses(self, tiles, no_tmpfile):
        """Fetches every tile at once through a fresh server; each answer must
        be the whole tile with 200. Returns the shim's notes."""
        log = os.path.join(self.cwd, "shim-%d.log" % no_tmpfile)
        with Server(env=self.net.env(**storefs.shim_env(log, no_tmpfile=no_tmpfile)), cwd=self.cwd) as s:
            for (x, y, z), (status, headers, body) in self.fetch_all(s, tiles).items():
                self.assertEqual(status, 200, (x, y, z))
                self.assertTrue(body == tile_bytes(x, y, z, SIZE), (x, y, z))
            # Each tile not kept is told, one line per reason within the minute.
            # A tile is stored after its client has it: the line may come a
            # moment after the last answer.
            deadline = time.time() + 30
            while not s.stderr().strip() and time.time() < deadline:
                time.sleep(0.05)
            self.reasons = [storefs.store_line_reason(line) for line in s.stderr().splitlines()]
            self.assertEqual(len(self.reasons), len(set(self.reasons)), s.stderr())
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
                self.assertEqual(self.reasons, ["no_space"])
                storefs.unmount(self.store)

    def test_store_out_of_inodes(self):
        for no_tmpfile in (False, True):
            with self.subTest(no_tmpfile=no_tmpfile):
                # Inodes for the directories down to one column and one file:
                # the second tile there and the next column don't fit.
                storefs.mount_tmpfs(self.store, size="64m", inodes=6)
                self.serve_misses([(210, 0, 9), (210, 1, 9), (211, 0, 9)], no_tmpfile)
                self.assertLessEqual(len(self.check_nothing_partial()), 1)
                self.assertEqual(self.reasons, ["no_space"])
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
                self.assertEqual(self.reasons, ["no_permission"])
                with Server(env=self.net.env(), cwd=self.cwd) as s:
                    status, _, body = self.fetch(s, 220, 0, 9)
                self.assertEqual((status, body), (200, b"stored tile " * 200))
                self.assertEqual(storefs.listing(self.store), before)
                storefs.unmount(self.store)


if __name__ == "__main__":
    unittest.main()
