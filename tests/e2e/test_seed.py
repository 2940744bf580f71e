"""tileproxy-seed against the real server: a small region seeded through the
mirror source into the store, the counts of its summary, its exit status when
tiles fail, a second run answered from the store, a 200 whose tile is not in
the store, refreshing stale tiles, and the early stops (a server that does not
answer, a source it refuses). The mirror is a local stand-in on loopback;
nothing leaves the machine."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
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


def seed(server_url, *args, timeout=60, input=None):
    r = subprocess.run([SEED_BIN, "-server", server_url, "-source", "ostrel"] + list(args),
                       stdin=subprocess.DEVNULL if input is None else None, input=input,
                       capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def summary(out):
    """The summary's table as {zoom or "total": [tiles, 200, 404, 4xx, failed(, unstored)(, left)]},
    where the store is checked [tiles, fetched, in store, 404, ...], and its
    statuses as {status: count}."""
    rows = {}
    for line in out.splitlines():
        m = re.match(r"^\s*(\d+|total)((?:\s+\d+){5,8})$", line)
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


def aside_leftovers(cwd):
    """Names the seeder moves tiles aside under, still in the store."""
    return [f for _, _, files in os.walk(os.path.join(cwd, "tiles")) for f in files if ".tmp-seed-" in f]


def tile_path(cwd, z, x, y):
    return os.path.join(cwd, "tiles", "ostrel", "tiles_v1", str(z), str(x), "%d.png" % y)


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

    def seed(self, *args, **kw):
        """seed() against this test's server, its store checked."""
        return seed(self.url, "-store", os.path.join(self.server.cwd, "tiles"), *args, **kw)

    def test_fills_the_store_and_a_second_run_comes_from_it(self):
        code, out, err = self.seed("-bbox", BEIJING, "-zoom", "10-11")
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("zoom 10: 4 tiles (x 842-843, y 387-388)\nzoom 11: 9 tiles (x 1685-1687, y 774-776)\n"
                      "total: 13 tiles\n", out)
        self.assertRegex(out, r"\nprogress: 13/13  100\.0%  ETA 0s  fetched: 13  in store: 0  404: 0  4xx: 0  "
                              r"failed: 0  zoom 11  25\.4 KiB fetched  \d+s elapsed  [\d.]+ tiles/s\n")
        self.assertRegex(out, r"\ndone in [\d.]+s \([\d.]+ tiles/s\): 13 of 13 tiles, 25\.4 KiB fetched\n")
        rows, statuses = summary(out)
        self.assertEqual(rows, {10: [4, 4, 0, 0, 0, 0], 11: [9, 9, 0, 0, 0, 0], "total": [13, 13, 0, 0, 0, 0]})
        self.assertEqual(statuses, {"200": 13})
        self.assertEqual(stored(self.server.cwd),
                         {(z, x, y): standin.tile_bytes(x, y, z, 2000) for z, x, y in BEIJING_TILES})
        self.assertEqual(sorted(asked(self.mirror)), sorted(BEIJING_TILES))

        code, out, err = self.seed("-bbox", BEIJING, "-zoom", "10-11")
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(summary(out)[0]["total"], [13, 0, 13, 0, 0, 0])  # all already in the store
        self.assertIn("  fetched: 0  in store: 13  ", out)
        self.assertEqual(len(self.mirror.requests()), 13, "the second run went upstream")

    def test_failed_and_refused_tiles_fail_the_run_and_a_rerun_fills_the_gaps(self):
        self.mirror.rule(1686, status=503)  # zoom 11, a whole column
        self.mirror.rule(1687, status=403)
        self.mirror.rule(842, size=100)  # zoom 10: too small to keep, 404
        code, out, err = self.seed("-bbox", BEIJING, "-zoom", "10-11", "-retries", "2")
        self.assertEqual((code, err), (1, ""), out)
        rows, statuses = summary(out)
        self.assertEqual(rows, {10: [4, 2, 0, 2, 0, 0], 11: [9, 3, 0, 0, 3, 3], "total": [13, 5, 0, 2, 3, 3]})
        self.assertEqual(statuses, {"200": 5, "403": 3, "404": 2, "503": 3})
        self.assertIn("\nretries: 6\n", out)
        self.assertIn("not stored: ", out)
        # What each failing status means, as far as the seeder can tell.
        self.assertIn("\nwhy 403: the upstream's own answer, passed on by the server\n"
                      "why 503: the upstream answered 503, or the server waited too long for a free upstream fetch "
                      "(TILEPROXY_UPSTREAM_MAX)\n", out)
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
        code, out, err = self.seed("-bbox", BEIJING, "-zoom", "10-11")
        self.assertEqual((code, err), (0, ""), out)
        self.assertEqual(summary(out)[0]["total"], [13, 6, 5, 2, 0, 0])  # the gaps fetched, the rest had
        # Only what the store lacked went upstream: the six gaps and the two empty tiles.
        self.assertEqual(sorted(asked(self.mirror)), sorted(t for t in BEIJING_TILES if t[1] in (842, 1686, 1687)))

    def test_tile_list(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write("# z x y\n0 0 0\n3 6 3  # the old town\n3 6 3\n\n12 3372 1551#east\n")
            f.flush()
            code, out, err = self.seed("-tiles", f.name)
        self.assertEqual((code, err), (0, ""), out)
        self.assertIn("zoom 0: 1 tile\nzoom 3: 1 tile\nzoom 12: 1 tile\ntotal: 3 tiles\n", out)
        self.assertEqual(set(stored(self.server.cwd)), {(0, 0, 0), (3, 6, 3), (12, 3372, 1551)})

    def test_a_200_without_its_tile_in_the_store_is_not_stored(self):
        elsewhere = tempfile.TemporaryDirectory(prefix="tileproxy-e2e-other-")
        self.addCleanup(elsewhere.cleanup)

        def directory_at_a_tile():
            # The server answers 200 from upstream but can't put the tile there.
            os.makedirs(tile_path(self.server.cwd, 10, 842, 387))
            return ["-store", os.path.join(self.server.cwd, "tiles")], {(10, 842, 387)}

        def another_store():
            return ["-store", elsewhere.name], {t for t in BEIJING_TILES if t[0] == 10}

        for name, case in [("directory at a tile's name", directory_at_a_tile), ("another store", another_store)]:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                args, lost = case()
                code, out, err = seed(self.url, *args, "-bbox", BEIJING, "-zoom", "10")
                self.assertEqual((code, err), (1, ""), out)
                rows, statuses = summary(out)
                self.assertEqual(rows["total"], [4, 4 - len(lost), 0, 0, 0, 0, len(lost)])
                self.assertEqual(statuses, {"200": 4})
                self.assertIn("   failed unstored\n", out)
                listed = set(tuple(int(n) for n in m.split("/"))
                             for m in re.findall(r"(\d+/\d+/\d+) \(200, not in the store\)", out))
                self.assertEqual(listed, lost)

    def test_refresh_replaces_stale_tiles_or_keeps_them(self):
        stale = [(10, 842, 387), (10, 842, 388)]
        fresh = [(10, 843, 387), (10, 843, 388)]
        new_body = b"refreshed tile;" * 100
        old_time = time.time() - 40 * 86400
        for name, rule, want_code, refreshed in [
                ("the upstream's tile changed", dict(body=new_body), 0, True),
                ("the upstream fails", dict(status=503), 1, False),
                ("the upstream's tile is too small to keep", dict(size=100), 1, False)]:
            with self.subTest(name):
                self.tearDown()
                self.mirror.rules.clear()
                self.setUp()
                code, out, err = self.seed("-bbox", BEIJING, "-zoom", "10")
                self.assertEqual((code, err), (0, ""), out)
                for t in stale:
                    os.utime(tile_path(self.server.cwd, *t), (old_time, old_time))
                before = stored(self.server.cwd)
                self.mirror.rule(842, **rule)
                self.mirror.clear()

                code, out, err = self.seed("-bbox", BEIJING, "-zoom", "10", "-refresh", "30d", "-retries", "1")
                self.assertEqual((code, err), (want_code, ""), out)
                self.assertIn("refreshing tiles older than 30d in ", out)
                after = stored(self.server.cwd)
                self.assertEqual(set(after), set(before), "a tile went missing")
                for t in fresh:
                    self.assertEqual(after[t], before[t])
                for t in stale:
                    self.assertEqual(after[t], new_body if refreshed else before[t])
                    mtime = os.stat(tile_path(self.server.cwd, *t)).st_mtime
                    self.assertEqual(mtime > old_time + 86400, refreshed)
                self.assertEqual({x for _, x, _ in asked(self.mirror)}, {842}, "only the stale tiles go upstream")
                self.assertIn("refreshed: 2 of 2 tiles older than 30d\n" if refreshed else
                              "refreshed: 0 of 2 tiles older than 30d; 2 kept as they were\n", out)
                self.assertEqual(aside_leftovers(self.server.cwd), [])

    def test_interrupted_refresh_puts_the_old_tile_back(self):
        code, out, err = self.seed("-tiles", "-", input="10 842 387\n")
        self.assertEqual((code, err), (0, ""), out)
        path = tile_path(self.server.cwd, 10, 842, 387)
        old_time = time.time() - 40 * 86400
        os.utime(path, (old_time, old_time))
        with open(path, "rb") as f:
            old = f.read()
        self.mirror.rule(842, delay=30)
        self.mirror.clear()
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("10 842 387\n")
        self.addCleanup(os.unlink, f.name)
        proc = subprocess.Popen([SEED_BIN, "-server", self.url, "-source", "ostrel", "-tiles", f.name,
                                 "-store", os.path.join(self.server.cwd, "tiles"), "-refresh", "720h"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(self.mirror.wait_requests(1, timeout=20), "the refresh never went upstream")
            self.assertFalse(os.path.exists(path), "the stale tile was not moved aside for its fetch")
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual((proc.returncode, err), (1, ""), out)
        self.assertIn("refreshed: 0 of 1 tile older than 720h; 1 kept as they were\n", out)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(aside_leftovers(self.server.cwd), [])

    def test_refused_source_stops_after_20(self):
        for name, source, mirror, why in [
                ("unknown key", "nosuch", True, "it is not one of its tile sources"),
                ("mirror source without a mirror host", "ostrel", False, "TILEPROXY_MIRROR_HOST")]:
            with self.subTest(name):
                server = self.server if mirror else harness.Server()
                try:
                    r = subprocess.run([SEED_BIN, "-server", "http://127.0.0.1:%d" % server.port, "-source", source,
                                        "-bbox", BEIJING, "-zoom", "10-12", "-store", ""],
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                finally:
                    if server is not self.server:
                        server.stop()
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stderr.startswith(
                    "tileproxy-seed: 20 requests in a row answered 400: the server at http://127.0.0.1:%d refuses "
                    "the source \"%s\"; " % (server.port, source)), r.stderr)
                self.assertIn(why, r.stderr)
                self.assertIn("stopped (the server refuses the source) after ", r.stdout)
                self.assertNotIn("the same command again", r.stdout)
                self.assertEqual(summary(r.stdout)[0]["total"], [38, 0, 0, 20, 0, 18])

    def test_dry_run_estimates_the_bytes_added(self):
        store = os.path.join(self.server.cwd, "tiles")
        code, out, err = self.seed("-bbox", BEIJING, "-zoom", "10-12", "-dry-run")
        self.assertEqual((code, err), (0, ""), out)
        self.assertTrue(out.endswith("total: 38 tiles\nestimate: no store to look at (%s is not a directory here); "
                                     "at a typical 20.0 KiB a tile, 38 tiles add about 760.0 KiB\n" % store), out)

        code, out, err = self.seed("-bbox", BEIJING, "-zoom", "10-11")
        self.assertEqual((code, err), (0, ""), out)
        old_time = time.time() - 40 * 86400
        os.utime(tile_path(self.server.cwd, 10, 842, 387), (old_time, old_time))
        code, out, err = self.seed("-bbox", BEIJING, "-zoom", "10-12", "-dry-run", "-refresh", "30d")
        self.assertEqual((code, err), (0, ""), out)
        # 13 tiles of 2,000 bytes stored; zoom 12's 25 would be new.
        self.assertTrue(out.endswith("total: 38 tiles\nestimate: 25 of 38 tiles not in the store at %s; at 2.0 KiB a "
                                     "tile, the mean of 13 stored ostrel tiles, the run adds about 48.8 KiB\n"
                                     "estimate: 1 tile stored older than 30d, to be fetched again and replaced\n"
                                     % store), out)
        self.assertEqual(len(self.mirror.requests()), 13, "a dry run went upstream")

    def test_interrupt_stops_with_the_summary(self):
        self.mirror.rule(1686, delay=30)
        proc = subprocess.Popen([SEED_BIN, "-server", self.url, "-source", "ostrel", "-bbox", BEIJING,
                                 "-store", os.path.join(self.server.cwd, "tiles"),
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
        self.assertEqual(len(total), 7, "a column of tiles left")
        self.assertGreater(total[6], 0)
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


def serve_forever(answer):
    """A bare listener in the server's place; answer(conn) gets each connection
    after its request head has arrived."""
    def serve(conn, port, tls):
        if standin._read_head(conn) is not None:
            answer(conn)
    return standin._Listener(0, serve)


def hold(conn):
    """Accepts the request and never answers (until the client goes)."""
    while conn.recv(65536):
        pass


def short_body(size):
    def answer(conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size + b"t" * size)
    return answer


class StandInServerTest(unittest.TestCase):
    """The seeder against listeners that misbehave in the server's place."""

    def test_a_server_that_does_not_answer_stops_the_run(self):
        timeout = 1.0
        for name, answer in [("accepts and stalls", hold), ("closes at once", lambda conn: None)]:
            with self.subTest(name):
                listener = serve_forever(answer)
                try:
                    started = time.monotonic()
                    code, out, err = seed("http://127.0.0.1:%d" % listener.port, "-bbox", BEIJING, "-zoom", "10-11",
                                          "-store", "", "-timeout", "%gs" % timeout)
                    took = time.monotonic() - started
                finally:
                    listener.close()
                self.assertEqual(code, 1, out)
                self.assertRegex(err, r"^tileproxy-seed: the server at http://127\.0\.0\.1:\d+ is not answering: 10 "
                                      r"requests in a row got no answer \(the last: .+\)\n$")
                self.assertIn("stopped (the server is not answering) after ", out)
                self.assertRegex(out, r"\nwhy no answer: \S.+\n")  # libcurl's account of the first one
                self.assertLess(took, 10 * timeout, "the run went on past ten time-outs")
                total = summary(out)[0]["total"]
                self.assertEqual((total[0], total[1]), (13, 0))

    def test_a_body_too_short_for_a_tile_is_not_stored(self):
        for size, want_code in [(10, 1), (1023, 1), (1024, 0)]:
            with self.subTest(size=size):
                listener = serve_forever(short_body(size))
                try:
                    code, out, err = seed("http://127.0.0.1:%d" % listener.port, "-tiles", "-", "-store", "",
                                          input="5 26 12\n")
                finally:
                    listener.close()
                self.assertEqual((code, err), (want_code, ""), out)
                if want_code:
                    self.assertIn("not stored: 5/26/12 (200, %d bytes)\n" % size, out)
                    self.assertEqual(summary(out)[0]["total"], [1, 0, 0, 0, 0, 1])
                else:
                    self.assertEqual(summary(out)[0]["total"], [1, 1, 0, 0, 0])


class TileListStreamTest(unittest.TestCase):
    """Lists that must not be read whole: an endless one, and overlong lines."""

    def run_measured(self, args, stdin_text=None):
        """Runs the seeder from a fresh interpreter, so that its peak resident
        size is its own and no other child's."""
        probe = ("import json, resource, subprocess, sys\n"
                 "r = subprocess.run(sys.argv[1:], input=sys.stdin.read(), capture_output=True, text=True, timeout=60)\n"
                 "print(json.dumps([r.returncode, r.stdout, r.stderr,"
                 " resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))\n")
        r = subprocess.run([sys.executable, "-c", probe, SEED_BIN, "-source", "ostrel",
                            "-server", "http://127.0.0.1:9"] + args,
                           input=stdin_text or "", capture_output=True, text=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_bad_lists_exit_2_naming_the_line(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as long_line:
            long_line.write("0 0 0\n1 1 1 # fine\n" + "2 " * 600 + "\n")
            long_line.flush()
            for name, path, stdin_text, line in [("/dev/zero", "/dev/zero", None, 1),
                                                 ("a long third line", long_line.name, None, 3),
                                                 ("standard input", "-", "0 0 0\n" + "#" * 5000, 2)]:
                with self.subTest(name):
                    code, out, err, max_kib = self.run_measured(["-tiles", path], stdin_text)
                    self.assertEqual((code, out), (2, ""))
                    self.assertEqual(err, "tileproxy-seed: %s: line %d: longer than 1024 bytes\n" % (path, line))
                    # Generous for the sanitizer builds; reading the list whole would need far more.
                    self.assertLess(max_kib, 256 * 1024)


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
        for option in ("-bbox", "-concurrency", "-dry-run", "-rate", "-refresh", "-retries", "-server", "-source",
                       "-store", "-tiles", "-timeout", "-yes", "-zoom"):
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
