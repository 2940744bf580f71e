"""tileproxy-store against stores the real server filled: stats counts, a
prune while the server keeps serving, an export opened with Python's sqlite3,
an import back into an empty and into a filled store, and files refused as
bad input. The mirror is a local stand-in on loopback; nothing leaves the machine."""

import json
import os
import re
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

import harness
import standin

STORE_BIN = os.path.abspath(os.environ.get("TILEPROXY_STORE_BIN") or os.path.join(harness.HERE, "..", "..", "build", "tileproxy-store"))
SEED_BIN = os.environ.get("TILEPROXY_SEED_BIN") or os.path.join(harness.HERE, "..", "..", "build", "tileproxy-seed")

for _name in ("HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
    os.environ.pop(_name, None)

BEIJING = "116.2,39.8,116.6,40.1"
BEIJING_RANGES = {10: (range(842, 844), range(387, 389)), 11: (range(1685, 1688), range(774, 777))}
BEIJING_TILES = {(z, x, y) for z, (xs, ys) in BEIJING_RANGES.items() for x in xs for y in ys}
PNG = b"\x89PNG\r\n\x1a\n"
DAY = 86400


def column_body(x):
    """A PNG-headed tile body per column, each column its own size."""
    return PNG + (b"column %d;" % x) * (150 + x % 7 * 40)


def store_tool(*args, cwd=None, timeout=120):
    r = subprocess.run([STORE_BIN] + list(args), cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def stored(root, source="ostrel"):
    """{(z, x, y): bytes} of every tile of a source in the store at root."""
    base = os.path.join(root, source, "tiles_v1")
    found = {}
    for dirpath, _, files in os.walk(base):
        for f in files:
            if not re.fullmatch(r"-?\d+\.png", f):
                continue
            z, x = os.path.relpath(dirpath, base).split(os.sep)
            with open(os.path.join(dirpath, f), "rb") as fh:
                found[(int(z), int(x), int(f[:-4]))] = fh.read()
    return found


def tile_path(root, z, x, y, source="ostrel"):
    return os.path.join(root, source, "tiles_v1", str(z), str(x), "%d.png" % y)


def age(path, seconds):
    t = time.time() - seconds
    os.utime(path, (t, t))


class StoreToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mirror = standin.Mirror()
        for x in {x for xs, _ in BEIJING_RANGES.values() for x in xs}:
            cls.mirror.rule(x, body=column_body(x))
        cls.server = harness.Server(env={"TILEPROXY_MIRROR_HOST": cls.mirror.host})
        cls.url = "http://127.0.0.1:%d" % cls.server.port
        cls.store = os.path.join(cls.server.cwd, "tiles")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.mirror.close()

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="tileproxy-store-e2e-")
        self.addCleanup(self.scratch.cleanup)
        # Every test starts from the seeded region, whatever the one before removed.
        r = subprocess.run([SEED_BIN, "-server", self.url, "-source", "ostrel", "-bbox", BEIJING, "-zoom", "10-11"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(set(stored(self.store)), BEIJING_TILES)
        for z, x, y in BEIJING_TILES:
            age(tile_path(self.store, z, x, y), 0)
        self.mirror.clear()

    def fetch(self, z, x, y):
        return self.server.request("GET", "/wmts/ostrel?x=%d&y=%d&z=%d" % (x, y, z))

    def test_stats_counts_per_source_and_zoom_with_exact_bytes(self):
        temp = os.path.join(self.store, "ostrel", "tiles_v1", "10", "842", ".387.png.tmp-99-0")
        with open(temp, "wb") as f:
            f.write(b"a write that never finished")
        self.addCleanup(os.unlink, temp)
        want = {z: [0, 0] for z in BEIJING_RANGES}
        for z, x, y in BEIJING_TILES:
            want[z][0] += 1
            want[z][1] += len(column_body(x))

        code, out, err = store_tool("stats", "-store", self.store)
        self.assertEqual((code, err), (0, ""), out)
        rows = {(m.group(1), m.group(2)): [int(m.group(3)), int(m.group(4))]
                for m in re.finditer(r"^(\S+)\s+(\S+)\s+(\d+)\s+(\d+)$", out, re.M)}
        total = [sum(v[0] for v in want.values()), sum(v[1] for v in want.values())]
        self.assertEqual(rows, {("ostrel", "10"): want[10], ("ostrel", "11"): want[11], ("ostrel", "all"): total,
                                ("total", "all"): total})
        self.assertIn("leftover temporaries: 1\n", out)

        code, out, err = store_tool("stats", "-json", cwd=self.server.cwd)  # the default store: ./tiles
        self.assertEqual((code, err), (0, ""), out)
        doc = json.loads(out)
        self.assertEqual(doc["tiles"], total[0])
        self.assertEqual(doc["bytes"], total[1])
        self.assertEqual(doc["temporaries"], 1)
        self.assertEqual({z: [c["tiles"], c["bytes"]] for z, c in doc["sources"]["ostrel"]["zooms"].items()},
                         {str(z): v for z, v in want.items()})

    def test_prune_removes_exactly_the_old_tiles_while_the_server_serves(self):
        old = {t for t in BEIJING_TILES if t[1] in (842, 1685, 1686)}
        fresh = BEIJING_TILES - old
        for z, x, y in old:
            age(tile_path(self.store, z, x, y), 40 * DAY)
        before = stored(self.store)

        # Requests for the fresh tiles go on throughout; each must be the stored tile.
        stop = threading.Event()
        answers = []

        def client():
            while not stop.is_set():
                for z, x, y in sorted(fresh):
                    status, _, body = self.fetch(z, x, y)
                    answers.append(status == 200 and body == before[(z, x, y)])
        t = threading.Thread(target=client)
        t.start()
        try:
            deadline = time.time() + 30
            while len(answers) < len(fresh) and time.time() < deadline:
                time.sleep(0.01)

            code, out, err = store_tool("prune", "-store", self.store, "-older-than", "30d", "-dry-run")
            self.assertEqual((code, err), (0, ""), out)
            old_bytes = sum(len(before[t]) for t in old)
            self.assertIn("tiles older than 30d: %d (%d bytes) to remove, %d kept\n" % (len(old), old_bytes, len(fresh)),
                          out)
            self.assertIn("dry run: nothing was removed", out)
            self.assertEqual(stored(self.store), before)

            code, out, err = store_tool("prune", "-store", self.store, "-older-than", "720h")
            self.assertEqual((code, err), (0, ""), out)
            self.assertIn("tiles older than 720h: %d (%d bytes) removed, %d kept\n" % (len(old), old_bytes, len(fresh)),
                          out)
            seen = len(answers)
            deadline = time.time() + 30
            while len(answers) < seen + len(fresh) and time.time() < deadline:
                time.sleep(0.01)
        finally:
            stop.set()
            t.join(60)
        self.assertGreaterEqual(len(answers), 2 * len(fresh))
        self.assertTrue(all(answers), "a fresh tile was not served while pruning")
        self.assertEqual(stored(self.store), {t: before[t] for t in fresh})
        for z, x, _ in old:
            self.assertTrue(os.path.isdir(os.path.dirname(tile_path(self.store, z, x, 0))))
        # A pruned tile is fetched afresh.
        self.mirror.clear()
        z, x, y = min(old)
        status, _, body = self.fetch(z, x, y)
        self.assertEqual((status, body), (200, column_body(x)))
        self.assertEqual(len(self.mirror.requests()), 1)

    def test_prune_by_region_and_zoom(self):
        for z, x, y in BEIJING_TILES:
            age(tile_path(self.store, z, x, y), 2 * DAY)
        # Only zoom 11's western column lies in this box.
        code, out, err = store_tool("prune", "-store", self.store, "-older-than", "1d", "-source", "ostrel",
                                    "-bbox", "116.2,39.8,116.35,40.1", "-zoom", "11")
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(set(stored(self.store)), {t for t in BEIJING_TILES if t[:2] != (11, 1685)})

    def test_export_opens_with_sqlite3_and_imports_back(self):
        os.unlink(tile_path(self.store, 11, 1687, 776))  # the store lacks one tile of the region
        before = stored(self.store)
        out_file = os.path.join(self.scratch.name, "beijing.mbtiles")
        code, out, err = store_tool("export", "-store", self.store, "-source", "ostrel", "-bbox", BEIJING,
                                    "-zoom", "10-11", "-o", out_file)
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("exported 12 tiles of ostrel to %s (format png)\n" % out_file, out)
        self.assertIn("the store lacks 1 of the region's 13 tiles at zoom 10-11", out)

        db = sqlite3.connect("file:%s?mode=ro" % out_file, uri=True)
        try:
            rows = {(z, x, (1 << z) - 1 - r): bytes(d) for z, x, r, d in
                    db.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles")}
            meta = dict(db.execute("SELECT name, value FROM metadata"))
        finally:
            db.close()
        self.assertEqual(rows, before)
        self.assertEqual(meta["format"], "png")
        self.assertEqual([float(v) for v in meta["bounds"].split(",")], [116.2, 39.8, 116.6, 40.1])
        self.assertEqual((meta["minzoom"], meta["maxzoom"], meta["type"]), ("10", "11", "baselayer"))

        code, out, err = store_tool("export", "-store", self.store, "-source", "ostrel", "-o", out_file)
        self.assertEqual(code, 1)
        self.assertIn("exists already; add -force", err)

        empty = os.path.join(self.scratch.name, "empty-store")
        code, out, err = store_tool("import", "-store", empty, "-source", "ostrel", out_file)
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn(": 12 written, 0 already present, 0 refused\n", out)
        self.assertEqual(stored(empty), before)

        # Over a filled store the tiles that were there stay.
        filled = os.path.join(self.scratch.name, "filled-store")
        mine = tile_path(filled, 10, 842, 387)
        os.makedirs(os.path.dirname(mine))
        with open(mine, "wb") as f:
            f.write(PNG + b"m" * 3000)
        code, out, err = store_tool("import", "-store", filled, "-source", "ostrel", out_file)
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn(": 11 written, 1 already present, 0 refused\n", out)
        with open(mine, "rb") as f:
            self.assertEqual(f.read(), PNG + b"m" * 3000)
        self.assertEqual(len(stored(filled)), 12)


class BadInputTest(unittest.TestCase):
    """Files import refuses, each with a message and exit status 1."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tileproxy-store-bad-")
        self.addCleanup(self.dir.cleanup)

    def make(self, name, sql=None, data=None):
        path = os.path.join(self.dir.name, name)
        if sql is not None:
            db = sqlite3.connect(path)
            db.executescript(sql)
            db.commit()
            db.close()
        else:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def truncated(self):
        path = os.path.join(self.dir.name, "whole.mbtiles")
        db = sqlite3.connect(path)
        db.executescript("CREATE TABLE metadata (name TEXT, value TEXT);"
                         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);")
        db.executemany("INSERT INTO tiles VALUES (8, ?, 0, ?)", [(i, PNG + os.urandom(5000)) for i in range(40)])
        db.commit()
        db.close()
        with open(path, "rb") as f:
            data = f.read()
        return self.make("truncated.mbtiles", data=data[:len(data) // 2])

    def test_refused_files(self):
        tiles = "CREATE TABLE metadata (name TEXT, value TEXT);" \
                "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
        cases = [
            ("a text file", self.make("notes.mbtiles", data=b"zoom,x,y\n1,2,3\n" * 100), "not an SQLite file"),
            ("a truncated SQLite file", self.truncated(), "damaged"),
            ("wrong tables", self.make("wrong.mbtiles", sql="CREATE TABLE map (a, b); INSERT INTO map VALUES (1, 2);"),
             "not an MBTiles file"),
            ("a blob under 1,024 bytes",
             self.make("small.mbtiles", sql=tiles + "INSERT INTO tiles VALUES (3, 1, 1, zeroblob(1023));"),
             "1 under 1024 bytes"),
            ("a row outside its zoom",
             self.make("outside.mbtiles", sql=tiles + "INSERT INTO tiles VALUES (3, 8, 1, zeroblob(2000));"),
             "1 outside their zoom's range"),
            ("a missing file", os.path.join(self.dir.name, "absent.mbtiles"), "No such file"),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                store = os.path.join(self.dir.name, "store-" + name.replace(" ", "-"))
                code, out, err = store_tool("import", "-store", store, "-source", "osm", path)
                self.assertEqual(code, 1, out + err)
                self.assertIn(message, err)
                self.assertNotIn("Sanitizer", err)
                self.assertEqual(stored(store, "osm"), {})

    def test_bad_command_lines_exit_2(self):
        for args in (["prune"], ["prune", "-older-than", "soon"], ["export", "-source", "osm"],
                     ["import", "-source", "../x", "f.mbtiles"], ["shrink"]):
            with self.subTest(args=args):
                code, out, err = store_tool(*args, cwd=self.dir.name)
                self.assertEqual(code, 2, err)
                self.assertIn("Usage", err)

    def test_a_missing_store(self):
        code, out, err = store_tool("stats", "-store", os.path.join(self.dir.name, "nowhere"))
        self.assertEqual(code, 1)
        self.assertIn("no store at", err)


if __name__ == "__main__":
    unittest.main()
