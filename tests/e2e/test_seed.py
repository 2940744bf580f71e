"""tileproxy-seed against the real server: a small region seeded through the
mirror source into the store, the counts of its summary, its exit status when
tiles fail, and a second run answered from the store. The mirror is a local
stand-in on loopback; nothing leaves the machine."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import standin

SEED_BIN = os.environ.get("TILEPROXY_SEED_BIN") or os.path.join(harness.HERE, "..", "..", "build", "tileproxy-seed")

# The mirror fetch honours the proxy variables: the outer world's must not steer it.
for _name in ("HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
    os.environ.pop(_name, None)

BEIJING = "116.2,39.8,116.6,40.1"
# Its tiles, worked out by hand from the Web Mercator formulas.
BEIJING_RANGES = {10: (range(842, 844), range(387, 389)), 11: (range(1685, 1688), range(774, 777))}
BEIJING_TILES = {(z, x, y) for z, (xs, ys) in BEIJING_RANGES.items() for x in xs for y in ys}


def seed(server_url, *args, timeout=60):
    r = subprocess.run([SEED_BIN, "-server", server_url, "-source", "ostrel"] + list(args),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def summary(out):
    """The summary's table as {zoom or "total": [tiles, 200, 404, 4xx, failed(, left)]}
    and its statuses as {status: count}."""
    rows = {}
    for line in out.splitlines():
        m = re.match(r"^\s*(\d+|total)((?:\s+\d+){5,6})$", line)
        if m:
            rows[m.group(1) if m.group(1) == "total" else int(m.group(1))] = [int(n) for n in m.group(2).split()]
    m = re.search(r"^by status: (.*)$", out, re.M)
    statuses = None
    if m:
        statuses = {} if m.group(1) == "none" else {k: int(v) for k, v in (p.split(": ") for p in m.group(1).split(", "))}
    return rows, statuses


def stored(cwd):
    """{(z, x, y): bytes} of every tile in the store's ostrel directory."""
    root = os.path.join(cwd, "tiles", "ostrel", "tiles_v1")
    found = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            z, x = os.path.relpath(dirpath, root).split(os.sep)
            with open(os.path.join(dirpath, f), "rb") as fh:
                found[(int(z), int(x), int(f[:-len(".png")]))] = fh.read()
    return found


def asked(mirror):
    """(z, x, y) of every request the mirror got, in order."""
    return [(z, x, y) for x, y, z in (standin.coordinates(r.target) for r in mirror.requests())]


class SeedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mirror = standin.Mirror()

    @classmethod
    def tearDownClass(cls):
        cls.mirror.close()

    def setUp(self):
        self.mirror.rules.clear()
        self.mirror.clear()
        self.server = harness.Server(env={"TILEPROXY_MIRROR_HOST": self.mirror.host})
        self.url = "http://127.0.0.1:%d" % self.server.port

    def tearDown(self):
        self.server.stop()

    def test_fills_the_store_and_a_second_run_comes_from_it(self):
        code, out, err = seed(self.url, "-bbox", BEIJING, "-zoom", "10-11")
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("zoom 10: 4 tiles (x 842-843, y 387-388)\nzoom 11: 9 tiles (x 1685-1687, y 774-776)\n"
                      "total: 13 tiles\n", out)
        self.assertIn("progress: 13/13  100.0%", out)
        rows, statuses = summary(out)
        self.assertEqual(rows, {10: [4, 4, 0, 0, 0], 11: [9, 9, 0, 0, 0], "total": [13, 13, 0, 0, 0]})
        self.assertEqual(statuses, {"200": 13})
        self.assertEqual(stored(self.server.cwd),
                         {(z, x, y): standin.tile_bytes(x, y, z, 2000) for z, x, y in BEIJING_TILES})
        self.assertEqual(sorted(asked(self.mirror)), sorted(BEIJING_TILES))

        code, out, err = seed(self.url, "-bbox", BEIJING, "-zoom", "10-11")
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(summary(out)[0]["total"], [13, 13, 0, 0, 0])
        self.assertEqual(len(self.mirror.requests()), 13, "the second run went upstream")

    def test_failed_and_refused_tiles_fail_the_run_and_a_rerun_fills_the_gaps(self):
        self.mirror.rule(1686, status=503)  # zoom 11, a whole column
        self.mirror.rule(1687, status=403)
        self.mirror.rule(842, size=100)  # zoom 10: too small to keep, 404
        code, out, err = seed(self.url, "-bbox", BEIJING, "-zoom", "10-11", "-retries", "2")
        self.assertEqual((code, err), (1, ""), out)
        rows, statuses = summary(out)
        self.assertEqual(rows, {10: [4, 2, 2, 0, 0], 11: [9, 3, 0, 3, 3], "total": [13, 5, 2, 3, 3]})
        self.assertEqual(statuses, {"200": 5, "403": 3, "404": 2, "503": 3})
        self.assertIn("\nretries: 6\n", out)
        self.assertIn("not stored: ", out)
        # A 503 is tried three times; a refusal once.
        per_column = {}
        for _, x, _ in asked(self.mirror):
            per_column[x] = per_column.get(x, 0) + 1
        self.assertEqual(per_column[1686], 9)
        self.assertEqual(per_column[1687], 3)
        self.assertEqual(set(stored(self.server.cwd)),
                         {t for t in BEIJING_TILES if t[1] in (843, 1685)})

        self.mirror.rules.clear()
        self.mirror.rule(842, size=100)
        self.mirror.clear()
        code, out, err = seed(self.url, "-bbox", BEIJING, "-zoom", "10-11")
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(summary(out)[0]["total"], [13, 11, 2, 0, 0])
        # Only what the store lacked went upstream: the six gaps and the two empty tiles.
        self.assertEqual(sorted(asked(self.mirror)), sorted(t for t in BEIJING_TILES if t[1] in (842, 1686, 1687)))

    def test_tile_list(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write("# z x y\n0 0 0\n3 6 3\n3 6 3\n\n12 3372 1551\n")
            f.flush()
            code, out, err = seed(self.url, "-tiles", f.name)
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("zoom 0: 1 tile\nzoom 3: 1 tile\nzoom 12: 1 tile\ntotal: 3 tiles\n", out)
        self.assertEqual(set(stored(self.server.cwd)), {(0, 0, 0), (3, 6, 3), (12, 3372, 1551)})

    def test_interrupt_stops_with_the_summary(self):
        self.mirror.rule(1686, delay=30)
        proc = subprocess.Popen([SEED_BIN, "-server", self.url, "-source", "ostrel", "-bbox", BEIJING,
                                 "-zoom", "10-11", "-concurrency", "2"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.time() + 20
            while time.time() < deadline and not any(x == 1686 for _, x, _ in asked(self.mirror)):
                time.sleep(0.02)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual((proc.returncode, err), (1, ""), out)
        self.assertIn("interrupted after ", out)
        rows, _ = summary(out)
        total = rows["total"]
        self.assertEqual(len(total), 6, "a column of tiles left")
        self.assertGreater(total[5], 0)
        self.assertEqual(total[0], 13)
        self.assertEqual(sum(total[1:]), 13)

    def test_unreachable_server_stops_at_once(self):
        code, out, err = seed("http://127.0.0.1:%d" % harness.free_port(), "-bbox", BEIJING, "-zoom", "10-11")
        self.assertEqual(code, 1)
        self.assertRegex(err, r"^tileproxy-seed: the server at http://127\.0\.0\.1:\d+ can't be reached \(.+\); "
                              r"is tileproxy running there\?\n$")
        self.assertIn("stopped (the server can't be reached) after ", out)
        self.assertEqual(summary(out), ({10: [4, 0, 0, 0, 0, 4], 11: [9, 0, 0, 0, 0, 9], "total": [13, 0, 0, 0, 0, 13]},
                                        {}))


class RequestsTest(unittest.TestCase):
    """What the seeder sends, seen by a bare listener in the server's place."""

    def test_tile_route_and_user_agent(self):
        heads = []

        def serve(conn, port, tls):
            while True:
                raw = standin._read_head(conn)
                if raw is None:
                    return
                heads.append(standin._parse_head(raw))
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

        listener = standin._Listener(0, serve)
        try:
            with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
                f.write("5 26 12\n")
                f.flush()
                code, out, err = seed("http://127.0.0.1:%d/" % listener.port, "-tiles", f.name)
        finally:
            listener.close()
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(len(heads), 1)
        method, target, version, headers = heads[0]
        self.assertEqual((method, target, version), ("GET", "/wmts/ostrel?x=26&y=12&z=5", "HTTP/1.1"))
        agent = dict((k.lower(), v) for k, v in headers).get("user-agent", "")
        self.assertRegex(agent, r"^tileproxy-seed/\d+\.\d+\.\d+ libcurl/")


class CommandLineTest(unittest.TestCase):
    def run_seed(self, *args):
        r = subprocess.run([SEED_BIN] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=20)
        return r.returncode, r.stdout, r.stderr

    def test_bad_command_lines_exit_2_with_message_and_usage(self):
        for args, message in [
                (["-source", "osm", "-bbox", "1,2,3", "-zoom", "3"],
                 "invalid value \"1,2,3\" for flag -bbox: want four numbers minlon,minlat,maxlon,maxlat"),
                (["-source", "osm", "-nope"], "flag provided but not defined: -nope"),
                (["-bbox", BEIJING, "-zoom", "3"], "-source is required: the tile source key, e.g. -source osm")]:
            with self.subTest(args=args):
                code, out, err = self.run_seed(*args)
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.startswith(message + "\nUsage of %s:\n" % SEED_BIN), err)
        code, out, err = self.run_seed("-h")
        self.assertEqual((code, out), (2, ""))
        for option in ("-bbox", "-concurrency", "-dry-run", "-rate", "-retries", "-server", "-source", "-tiles",
                       "-yes", "-zoom"):
            self.assertRegex(err, r"\n  %s[ \n]" % option)

    def test_large_runs_need_yes_and_dry_run_only_counts(self):
        world = ["-source", "osm", "-server", "http://127.0.0.1:9", "-bbox", "-180,-85.0511,180,85.0511",
                 "-zoom", "0-7"]
        code, out, err = self.run_seed(*world)
        self.assertEqual(code, 2)
        self.assertIn("zoom 7: 16384 tiles (x 0-127, y 0-127)\ntotal: 21845 tiles\n", out)
        self.assertEqual(err, "tileproxy-seed: 21845 tiles is more than 10000; check the region and zoom levels "
                              "(and the upstream's usage policy), then add -yes to go ahead\n")
        code, out, err = self.run_seed(*world, "-dry-run", "-store", "")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.endswith("total: 21845 tiles\nestimate: no store to look at (-store \"\"); at a typical "
                                     "20.0 KiB a tile, 21845 tiles add about 426.7 MiB\n"), out)


if __name__ == "__main__":
    unittest.main()
