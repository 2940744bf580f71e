"""tileproxy-store against stores the real server filled: stats counts, a
prune while the server keeps serving, an export opened with Python's sqlite3,
an import back into an empty and into a filled store, and files refused as
bad input. The mirror is a local stand-in on loopback; nothing leaves the machine."""

import gzip
import json
import math
import os
import re
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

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


def flat_png(rgb, side=256):
    """A real PNG tile of one colour, as flat sea or land comes: a few hundred bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = (b"\x00" + bytes(rgb) * side) * side
    return (PNG + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def extent(z, xs, ys):
    """West, south, east, north in degrees of the tiles xs by ys at zoom z."""
    def lon(x):
        return x / 2 ** z * 360 - 180

    def lat(y):
        return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y / 2 ** z))))
    return [lon(min(xs)), lat(max(ys) + 1), lon(max(xs) + 1), lat(min(ys))]


def mbtiles(path, rows, format=None):
    """An MBTiles file of (z, x, y, data) rows, y counted from the top."""
    db = sqlite3.connect(path)
    db.executescript("CREATE TABLE metadata (name TEXT, value TEXT);"
                     "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);")
    if format is not None:
        db.execute("INSERT INTO metadata VALUES ('format', ?)", (format,))
    db.executemany("INSERT INTO tiles VALUES (?, ?, ?, ?)", [(z, x, (1 << z) - 1 - y, d) for z, x, y, d in rows])
    db.commit()
    db.close()
    return path


def metadata(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return dict(db.execute("SELECT name, value FROM metadata"))
    finally:
        db.close()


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

        def human(n):  # as the table shows a size
            return "%d B" % n if n < 1024 else "%.1f KiB" % (n / 1024)

        code, out, err = store_tool("stats", "-store", self.store)
        self.assertEqual((code, err), (0, ""), out)
        rows = {(m.group(1), m.group(2)): [int(m.group(3)), m.group(4)]
                for m in re.finditer(r"^(\S+)\s+(\S+)\s+(\d+)\s+(\d+(?:\.\d)? (?:B|KiB|MiB))$", out, re.M)}
        total = [sum(v[0] for v in want.values()), sum(v[1] for v in want.values())]
        shown = lambda c: [c[0], human(c[1])]
        self.assertEqual(rows, {("ostrel", "10"): shown(want[10]), ("ostrel", "11"): shown(want[11]),
                                ("ostrel", "all"): shown(total), ("total", "all"): shown(total)})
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


    def test_an_export_without_a_region_is_bounded_by_its_deepest_level(self):
        # The world tile at zoom 0 and the seeded city at 10-11.
        self.mirror.rule(0, body=column_body(0))
        self.assertEqual(self.fetch(0, 0, 0)[0], 200)
        self.addCleanup(os.unlink, tile_path(self.store, 0, 0, 0))
        out_file = os.path.join(self.scratch.name, "all.mbtiles")
        code, out, err = store_tool("export", "-store", self.store, "-source", "ostrel", "-o", out_file)
        self.assertEqual((code, err), (0, ""), out)
        meta = metadata(out_file)
        self.assertEqual((meta["minzoom"], meta["maxzoom"]), ("0", "11"))
        xs, ys = BEIJING_RANGES[11]
        want = extent(11, xs, ys)
        got = [float(v) for v in meta["bounds"].split(",")]
        for g, w in zip(got, want):
            self.assertAlmostEqual(g, w, places=5, msg=meta["bounds"])
        lon, lat, zoom = meta["center"].split(",")
        self.assertAlmostEqual(float(lon), (want[0] + want[2]) / 2, places=5)
        self.assertAlmostEqual(float(lat), (want[1] + want[3]) / 2, places=5)
        self.assertEqual(zoom, "5")

    def test_small_images_go_through_export_and_import_and_are_served(self):
        # Flat tiles, as GDAL and mbutil write sea and land: a few hundred bytes each.
        small = {(3, x, y): flat_png((10 * x, 80 + 10 * y, 200)) for x in range(2) for y in range(2)}
        self.assertTrue(all(len(d) < 1024 for d in small.values()), [len(d) for d in small.values()])
        origin = os.path.join(self.scratch.name, "origin")
        for (z, x, y), data in small.items():
            os.makedirs(os.path.dirname(tile_path(origin, z, x, y)), exist_ok=True)
            with open(tile_path(origin, z, x, y), "wb") as f:
                f.write(data)
        out_file = os.path.join(self.scratch.name, "flat.mbtiles")
        code, out, err = store_tool("export", "-store", origin, "-source", "ostrel", "-o", out_file)
        self.assertEqual((code, err), (0, ""), out)

        code, out, err = store_tool("import", "-store", self.store, "-source", "ostrel", out_file)
        for z, x, y in small:
            self.addCleanup(os.unlink, tile_path(self.store, z, x, y))
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn(": 4 written, 0 already present, 0 refused\n", out)
        for (z, x, y), data in small.items():
            status, headers, body = self.fetch(z, x, y)
            self.assertEqual((status, body), (200, data))
        self.assertEqual(self.mirror.requests(), [])  # all from the store

    def test_run_as_root_what_import_creates_belongs_to_the_stores_owner(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        store = os.path.join(self.scratch.name, "service-store")
        os.mkdir(store)
        try:
            os.chown(store, 65534, 65534)  # as the service's user owns its store
        except OSError as e:
            self.skipTest("no other user here: %s" % e)
        source = mbtiles(os.path.join(self.scratch.name, "region.mbtiles"),
                         [(10, 842, 387, column_body(842)), (10, 843, 387, column_body(843)),
                          (11, 1685, 774, column_body(1685))])
        code, out, err = store_tool("import", "-store", store, "-source", "ostrel", source)
        self.assertEqual((code, err), (0, ""), out)
        owners = {}
        for dirpath, dirs, files in os.walk(store):
            for name in dirs + files:
                st = os.lstat(os.path.join(dirpath, name))
                owners[os.path.relpath(os.path.join(dirpath, name), store)] = (st.st_uid, st.st_gid)
        self.assertEqual(len([p for p in owners if p.endswith(".png")]), 3)
        self.assertEqual({p for p, o in owners.items() if o != (65534, 65534)}, set(), owners)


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
            ("an empty blob", self.make("empty.mbtiles", sql=tiles + "INSERT INTO tiles VALUES (3, 1, 1, x'');"),
             "1 empty"),
            # Vector tiles are gzip-compressed protobuf: never to be served as a PNG.
            ("vector tiles", mbtiles(os.path.join(self.dir.name, "vector.mbtiles"),
                                     [(3, x, 1, gzip.compress(os.urandom(3000))) for x in range(3)], format="pbf"),
             "gives the format pbf (vector tiles)"),
            ("tiles that are no image", mbtiles(os.path.join(self.dir.name, "blobs.mbtiles"),
                                                [(3, 1, 1, gzip.compress(os.urandom(3000))),
                                                 (3, 2, 1, b"<html>an error page</html>" * 100)]),
             "2 not a PNG, JPEG or WebP image"),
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
