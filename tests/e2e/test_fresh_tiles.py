"""TILEPROXY_TILE_TTL against the real server and stand-in upstreams in private
network and mount namespaces: a stale tile is answered at once from the store
while its refresh waits upstream; many requests for it start one refresh, a
conditional one; a 200 replaces the tile (hot files see it too), a 304 makes
it fresh again, a failure keeps it served and untried for a while; a refresh
writes its own console line, no RESOURCE line, and leaves the server counter
alone; unset, a stored tile is never fetched again; malformed values stop
start-up."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import email.utils
import os
import threading
import time
import unittest

import harness
import standin
from harness import Server, header
from standin import tile_bytes

DEADLINE = 30  # seconds any condition below may take on a busy machine
OLD = 3 * 86400  # how long ago the aged tiles were stored

net = None


def setUpModule():
    global net
    if SKIP:
        raise unittest.SkipTest(SKIP)
    net = standin.Network()


def tearDownModule():
    if net:
        net.close()


def start(ttl="3600", **env):
    full = net.env()
    if ttl is not None:
        full["TILEPROXY_TILE_TTL"] = ttl
    full.update(env)
    return Server(env=full, metrics=True)


def path_of(key, x, y, z):
    return "/wmts/%s?x=%d&y=%d&z=%d" % (key, x, y, z)


def file_of(s, key, x, y, z):
    return os.path.join(s.cwd, "tiles", key, "tiles_v1", str(z), str(x), "%d.png" % y)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def age(path, seconds=OLD):
    t = time.time() - seconds
    os.utime(path, (t, t))
    return int(t)


def upstream_for(x):
    return [r for r in net.tiles.requests() if standin.coordinates(r.target)[0] == x]


def wait_until(condition, timeout=DEADLINE):
    return harness.wait_until(condition, timeout)


def metric(s, name, source="ostrel", **labels):
    return harness.metric(s.metrics_port, name, source=source, **labels)


def stored_once(s, key, x, y, z):
    """Fetches the tile (a miss) and waits until it is stored: its path."""
    status, _, body = s.request("GET", path_of(key, x, y, z))
    assert status == 200, status
    path = file_of(s, key, x, y, z)
    assert wait_until(lambda: os.path.exists(path))
    return path, body


class Refresh(unittest.TestCase):
    def setUp(self):
        net.tiles.rules.clear()
        net.tiles.clear()

    def test_a_stale_tile_is_answered_at_once_and_replaced_in_the_background(self):
        x, y, z = 3100, 1, 5
        with start() as s:
            path, old = stored_once(s, "ostrel", x, y, z)
            _, fresh_headers, _ = s.request("GET", path_of("ostrel", x, y, z))
            modified = age(path)
            # The refresh waits upstream until the test lets it answer.
            let_go = threading.Event()
            new = bytes(range(256)) * 20
            net.tiles.rule(x, body=new, hold=let_go)
            try:
                status, headers, body = s.request("GET", path_of("ostrel", x, y, z))
                # Answered while the refresh is still held upstream: no client waits for it.
                self.assertEqual((status, body), (200, old))
                self.assertFalse(let_go.is_set())
                self.assertTrue(wait_until(lambda: len(upstream_for(x)) == 2))
                self.assertEqual(sorted(k for k, _ in headers if k != "Date"),
                                 sorted(k for k, _ in fresh_headers if k != "Date"))
                self.assertEqual(header(headers, "Content-Type"), "image/png")
            finally:
                let_go.set()
            refresh = upstream_for(x)[1]
            self.assertEqual(refresh.header("If-Modified-Since"), email.utils.formatdate(modified, usegmt=True))
            self.assertTrue(s.wait_stdout("REFRESH: refreshed http://%s/vt?" % net.mirror_host, DEADLINE))
            self.assertTrue(wait_until(lambda: read(path) == new))
            self.assertGreater(os.stat(path).st_mtime, time.time() - 60)
            self.assertEqual(s.request("GET", path_of("ostrel", x, y, z))[2], new)
            self.assertEqual(len(upstream_for(x)), 2)
            # One miss, one refresh: the refresh is no RESOURCE line.
            self.assertEqual(s.stdout().count("RESOURCE: {} "), 1)
            s.wait_count("[TILEPROXY] ", 4)  # a request's log line comes after its answer
            logged = [l for l in s.stdout().splitlines() if l.startswith("[TILEPROXY] ")]
            self.assertEqual([l.split("|")[1].strip() for l in logged], ["200"] * 4)
            self.assertEqual(metric(s, "tileproxy_tile_refreshes_total", outcome="refreshed"), 1)
            self.assertEqual(metric(s, "tileproxy_store_stale_hits_total"), 1)
            self.assertEqual(metric(s, "tileproxy_store_hits_total"), 3)
            self.assertEqual(s.stderr(), "")
            self.assertEqual(os.listdir(os.path.dirname(path)), ["%d.png" % y])

    def test_twenty_stale_requests_start_one_refresh(self):
        x, y, z = 3200, 2, 6
        with start() as s:
            path, old = stored_once(s, "ostrel", x, y, z)
            age(path)
            let_go = threading.Event()
            net.tiles.rule(x, status=304, hold=let_go)
            results = []
            lock = threading.Lock()

            def one():
                r = s.request("GET", path_of("ostrel", x, y, z))
                with lock:
                    results.append((r[0], r[2]))
            threads = [threading.Thread(target=one) for _ in range(20)]
            try:
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(DEADLINE)
            finally:
                let_go.set()
            self.assertEqual(results, [(200, old)] * 20)
            self.assertTrue(s.wait_stdout("REFRESH: confirmed ", DEADLINE))
            self.assertEqual(len(upstream_for(x)), 2)  # the miss, and one refresh
            self.assertEqual(metric(s, "tileproxy_store_stale_hits_total"), 20)
            self.assertEqual(metric(s, "tileproxy_tile_refreshes_started_total"), 1)
            self.assertEqual(s.stdout().count("REFRESH: "), 1)

    def test_a_304_keeps_the_tile_and_makes_it_fresh(self):
        x, y, z = 3300, 3, 7
        with start() as s:
            path, old = stored_once(s, "ostrel", x, y, z)
            age(path)
            net.tiles.rule(x, status=304)
            self.assertEqual(s.request("GET", path_of("ostrel", x, y, z))[2], old)
            self.assertTrue(s.wait_stdout("REFRESH: confirmed http://", DEADLINE))
            self.assertTrue(wait_until(lambda: os.stat(path).st_mtime > time.time() - 60))
            self.assertEqual(read(path), old)
            # Fresh again: asked for again and again, it goes upstream no more.
            for _ in range(5):
                self.assertEqual(s.request("GET", path_of("ostrel", x, y, z))[2], old)
            time.sleep(0.5)
            self.assertEqual(len(upstream_for(x)), 2)
            self.assertEqual(metric(s, "tileproxy_tile_refreshes_total", outcome="confirmed"), 1)
            self.assertEqual(s.stderr(), "")

    def test_a_failing_upstream_keeps_the_tile_served_and_untried_for_a_while(self):
        cases = (
            ("503", dict(status=503), "upstream answered 503"),
            ("short", dict(size=1023), "upstream answered 200 with 1023 bytes, fewer than 1024"),
            ("cut", dict(size=50000, cut=True), "the body of the 200 could not be read: "),
        )
        for i, (label, rule, reason) in enumerate(cases):
            x, y, z = 3400 + i, 4, 8
            with self.subTest(label), start(ttl="60") as s:
                path, old = stored_once(s, "ostrel", x, y, z)
                age(path)
                net.tiles.rule(x, **rule)
                self.assertEqual(s.request("GET", path_of("ostrel", x, y, z))[2], old)
                self.assertTrue(s.wait_stdout("REFRESH: failed http://", DEADLINE))
                line = "refresh: ostrel %d/%d/%d: %s" % (z, x, y, reason)
                self.assertTrue(s.wait_stderr(line, DEADLINE), s.stderr())
                self.assertIn("; the stored tile stays, next try in 10 s at the earliest (1 failure of this kind "
                              "since the last such line)\n", s.stderr())
                # Still served, as it was, and not asked for upstream again within the rest.
                for _ in range(5):
                    self.assertEqual(s.request("GET", path_of("ostrel", x, y, z))[::2], (200, old))
                time.sleep(0.5)
                self.assertEqual(len(upstream_for(x)), 2)
                self.assertEqual(read(path), old)
                self.assertEqual(os.listdir(os.path.dirname(path)), ["%d.png" % y])
                self.assertEqual(metric(s, "tileproxy_tile_refreshes_total", outcome="failed"), 1)
                self.assertEqual(s.stderr().count("refresh: "), 1)

    def test_without_the_setting_a_stored_tile_is_never_fetched_again(self):
        x, y, z = 3500, 5, 9
        with start(ttl=None) as s:
            path, old = stored_once(s, "ostrel", x, y, z)
            age(path, 10 * 365 * 86400)
            for _ in range(5):
                self.assertEqual(s.request("GET", path_of("ostrel", x, y, z))[2], old)
            time.sleep(0.5)
            self.assertEqual(len(upstream_for(x)), 1)
            self.assertNotIn("REFRESH", s.stdout())
            self.assertEqual(metric(s, "tileproxy_store_stale_hits_total"), 0)

    def test_a_refresh_does_not_advance_the_server_counter(self):
        # google: server number N of the host is the counter as the URL is built.
        with start() as s:
            path, _ = stored_once(s, "google", 3600, 1, 5)  # mt0; the counter goes to 1
            age(path)
            self.assertEqual(s.request("GET", path_of("google", 3600, 1, 5))[0], 200)
            self.assertTrue(s.wait_stdout("REFRESH: refreshed https://mt1.google.cn/", DEADLINE))
            self.assertEqual(s.request("GET", path_of("google", 3601, 1, 5))[0], 200)  # a miss: mt1 still
            self.assertEqual([r.host() for r in upstream_for(3600) + upstream_for(3601)],
                             ["mt0.google.cn", "mt1.google.cn", "mt1.google.cn"])
            self.assertEqual(s.wait_count("RESOURCE: {} ", 2), 2)

    def test_a_replaced_tile_reaches_hot_files_within_about_a_second(self):
        x, y, z = 3700, 6, 10
        with start(TILEPROXY_HOT_TILES="100") as s:
            path, old = stored_once(s, "ostrel", x, y, z)
            self.assertEqual(s.request("GET", path_of("ostrel", x, y, z))[2], old)  # held now
            age(path)
            new = b"new!" * 1000
            net.tiles.rule(x, body=new)
            # The held file shows the time it had when it was opened until its
            # path is looked at again (within a second): then it is stale.
            def refreshed():
                self.assertIn(s.request("GET", path_of("ostrel", x, y, z))[2], (old, new))
                return "REFRESH: refreshed" in s.stdout()
            self.assertTrue(wait_until(refreshed))
            # A held file is checked against its path at most once a second.
            self.assertTrue(wait_until(lambda: s.request("GET", path_of("ostrel", x, y, z))[2] == new, 5))
            self.assertEqual(s.request("GET", path_of("ostrel", x, y, z))[2], new)
            self.assertEqual(s.stdout().count("REFRESH: "), 1)


class Settings(unittest.TestCase):
    def test_malformed_values_stop_start_up(self):
        for value in ("0", "", "-1", "1.5", "7d", "315360001"):
            with self.subTest(value=value):
                code, out, err = harness.refused({"TILEPROXY_TILE_TTL": value}, DEADLINE)
                self.assertEqual(code, 2)
                self.assertEqual(err, "tileproxy: TILEPROXY_TILE_TTL must be a whole number of seconds from 1 to "
                                      "315360000, not \"%s\"\n" % value)
                self.assertNotIn("Port::", out)


if __name__ == "__main__":
    unittest.main()
