"""Two server processes sharing one store, as instances behind a load balancer
do: concurrent misses of the same tiles through both, with slow store writes
so that the two processes' writes of one tile overlap, on each combination of
write paths, while readers on both instances keep asking for the same tiles.
Every client gets the whole tile, and each tile ends as one whole file with
nothing beside it."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import os
import threading
import unittest

import storefs
from harness import Server
from standin import tile_bytes

SIZE = 400000
TILES = [(300 + i % 4, i // 4, 11) for i in range(12)]
CLIENTS_PER_SERVER = 2


class SharedStore(storefs.StoreTestCase):
    netns_skip = SKIP
    # The upstream answers late, so that both processes miss each tile.
    rules = {x: {"size": SIZE, "delay": 0.3} for x in {x for x, _, _ in TILES}}

    def test_two_processes_leave_one_whole_file_per_tile(self):
        for paths in ((False, False), (True, True), (False, True)):
            with self.subTest(no_tmpfile=paths):
                storefs.mount_tmpfs(self.store)
                logs = [os.path.join(self.cwd, "shim-%d-%d-%d.log" % (paths + (i,))) for i in range(2)]
                servers = []
                for log, no_tmpfile in zip(logs, paths):
                    env = self.net.env(**storefs.shim_env(log, no_tmpfile=no_tmpfile, slow_write_ms=20))
                    servers.append(Server(env=env, cwd=self.cwd))
                try:
                    answers = []
                    lock = threading.Lock()

                    def one(s, x, y, z):
                        status, _, body = self.fetch(s, x, y, z)
                        with lock:
                            answers.append((status, body == tile_bytes(x, y, z, SIZE)))
                    threads = [threading.Thread(target=one, args=(s,) + t)
                               for t in TILES for s in servers for _ in range(CLIENTS_PER_SERVER)]
                    # Meanwhile readers on both instances ask again and again:
                    # a hit must be the whole tile, whoever wrote it.
                    done = threading.Event()
                    reads = []

                    def reader(s):
                        while not done.is_set():
                            for x, y, z in TILES:
                                status, _, body = self.fetch(s, x, y, z)
                                with lock:
                                    reads.append((status, body == tile_bytes(x, y, z, SIZE)))
                    readers = [threading.Thread(target=reader, args=(s,)) for s in servers]
                    for t in threads + readers:
                        t.start()
                    for t in threads:
                        t.join()
                    done.set()
                    for t in readers:
                        t.join()
                    self.assertEqual(answers, [(200, True)] * len(threads))
                    self.assertEqual(set(reads), {(200, True)})
                    for s in servers:
                        self.assertEqual(s.stderr(), "")
                finally:
                    for s in servers:
                        s.stop()

                tiles, temps, other = storefs.store_contents(self.cwd)
                self.assertEqual((temps, other), ([], []))
                self.assertEqual(sorted(tiles), sorted((storefs.KEY,) + t for t in TILES))
                for (_, x, y, z), data in tiles.items():
                    self.assertTrue(data == tile_bytes(x, y, z, SIZE), (x, y, z))
                for log, no_tmpfile in zip(logs, paths):
                    self.assertEqual("no-tmpfile" in storefs.shim_notes(log), no_tmpfile)
                storefs.unmount(self.store)


if __name__ == "__main__":
    unittest.main()
