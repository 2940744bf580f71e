"""kill -9 in the middle of many concurrent tile misses, on both write paths
of the store (unnamed O_TMPFILE files, and named temporaries where O_TMPFILE
is refused), with store writes slowed so that some are surely half done
when the process dies. What is left is whole tiles only, each byte for byte
what the upstream sent; a leftover temporary is never taken for its tile, so a
restarted server fetches it again; the README's clean-up command removes
leftovers once they are old and leaves everything else."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import http.client
import os
import subprocess
import threading
import time
import unittest

import standin
import storefs
from harness import Server
from standin import tile_bytes
from storefs import KEY

TILES = [(x, y, 7) for x in range(100, 110) for y in range(6)]


def size_of(x):
    return 300000 + (x - 100) * 40000


def expected(x, y, z):
    return tile_bytes(x, y, z, size_of(x))


class KillDuringMisses(storefs.StoreTestCase):
    netns_skip = SKIP
    rules = {x: {"size": size_of(x)} for x in {x for x, _, _ in TILES}}

    def setUp(self):
        super().setUp()
        storefs.mount_tmpfs(self.store, size="512m")
        self.log = os.path.join(self.cwd, "shim.log")

    def kill_while_writing(self, no_tmpfile):
        """Starts every miss at once and kills the server once some tiles are
        stored and a write is under way. Writes run on the serving threads,
        one per thread at a time, so on a machine of two CPUs no more than two
        are ever under way together."""
        env = self.net.env(**storefs.shim_env(self.log, no_tmpfile=no_tmpfile, slow_write_ms=40))
        s = Server(env=env, cwd=self.cwd)

        def one(x, y, z):
            try:
                self.fetch(s, x, y, z)
            except (OSError, http.client.HTTPException):
                pass  # cut off by the kill
        threads = [threading.Thread(target=one, args=t) for t in TILES]
        for t in threads:
            t.start()
        try:
            deadline = time.time() + 60
            while True:
                stored = len(storefs.store_contents(self.cwd)[0])
                if stored >= 3 and storefs.files_open(s.proc.pid, self.cwd) >= 1:
                    break
                self.assertLess(time.time(), deadline, "no moment with writes under way")
                time.sleep(0.002)
        finally:
            s.proc.kill()
            s.stop()
            for t in threads:
                t.join()
        self.assertIn("slow-write", storefs.shim_notes(self.log))

    def check_whole_tiles(self):
        tiles, temps, other = storefs.store_contents(self.cwd)
        self.assertEqual(other, [])
        for (key, x, y, z), data in sorted(tiles.items()):
            self.assertEqual(key, KEY)
            self.assertTrue(data == expected(x, y, z), "tile %d/%d/%d is not what the upstream sent" % (z, x, y))
        return tiles, temps

    def restart_and_fetch_all(self, stored):
        """A fresh server answers every tile whole; exactly the tiles that were
        not stored go upstream, whatever lies beside them."""
        mark = len(self.net.tiles.requests())
        with Server(env=self.net.env(), cwd=self.cwd) as s:
            for x, y, z in TILES:
                status, _, body = self.fetch(s, x, y, z)
                self.assertEqual(status, 200)
                self.assertTrue(body == expected(x, y, z))
        fetched = {standin.coordinates(r.target) for r in self.net.tiles.requests()[mark:]}
        self.assertEqual(fetched, {t for t in TILES if (KEY,) + t not in stored})
        tiles, temps = self.check_whole_tiles()
        self.assertEqual(len(tiles), len(TILES))
        return temps

    def test_unnamed_temporaries_leave_nothing_but_whole_tiles(self):
        if not storefs.tmpfile_supported(self.store):
            self.skipTest("no O_TMPFILE on tmpfs here")
        self.kill_while_writing(no_tmpfile=False)
        self.assertNotIn("no-tmpfile", storefs.shim_notes(self.log))
        tiles, temps = self.check_whole_tiles()
        self.assertEqual(temps, [])
        self.assertLess(len(tiles), len(TILES))
        self.assertEqual(self.restart_and_fetch_all(tiles), [])

    def test_named_temporaries_are_no_tiles_and_the_clean_up_removes_them(self):
        self.kill_while_writing(no_tmpfile=True)
        self.assertIn("no-tmpfile", storefs.shim_notes(self.log))
        tiles, temps = self.check_whole_tiles()
        self.assertLess(len(tiles), len(TILES))
        # The writes under way at the kill stay behind: cut short, or whole
        # when the kill came between the last write and the rename; either
        # way not yet under the tile's name.
        self.assertGreaterEqual(len(temps), 1)
        for path in temps:
            column = os.path.dirname(path)
            x, z = int(os.path.basename(column)), int(os.path.basename(os.path.dirname(column)))
            y = int(os.path.basename(path)[1:].split(".")[0])
            with open(path, "rb") as f:
                part = f.read()
            self.assertLessEqual(len(part), size_of(x))
            self.assertTrue(expected(x, y, z).startswith(part))

        left = self.restart_and_fetch_all(tiles)
        self.assertEqual(sorted(left), sorted(temps))  # nobody else's temporary is touched

        # The clean-up removes leftovers older than an hour, and nothing else.
        hours_ago = time.time() - 2 * 3600
        for path in left:
            os.utime(path, (hours_ago, hours_ago))
        fresh = os.path.join(self.store, KEY, "tiles_v1", "7", "100", ".0.png.tmp-1-1")
        with open(fresh, "wb") as f:
            f.write(b"a write under way")
        before = storefs.store_contents(self.cwd)[0]
        subprocess.run(storefs.STALE_TEMPORARIES, cwd=self.cwd, check=True)
        tiles, temps = self.check_whole_tiles()
        self.assertEqual(temps, [fresh])
        self.assertEqual(tiles, before)


if __name__ == "__main__":
    unittest.main()
