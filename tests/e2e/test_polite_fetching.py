"""TILEPROXY_COALESCE and TILEPROXY_UPSTREAM_MAX against the real server: many
clients asking for one cold tile at once make one upstream request and all get
its outcome; a ceiling per source bounds the fetches in flight, queues the rest
in order and answers 503 with Retry-After past the queue timeout; both at once
queue a tile once however many wait for it; malformed settings stop start-up.
Upstream is a stand-in mirror on loopback that counts the fetches in flight
and holds its answers until a test lets them go, so that every wait below is
for a condition, never for a length of time."""

import http.client
import os
import socket
import threading
import time
import unittest

import harness
import standin

for _name in ("HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
    os.environ.pop(_name, None)

DEADLINE = 60  # seconds any condition below may take on a busy machine


class _Counted:
    """A stand-in connection that reports when its answer starts to go out."""

    def __init__(self, conn, answering):
        self._conn = conn
        self._answering = answering

    def recv(self, n):
        return self._conn.recv(n)

    def sendall(self, data):
        self._answering()
        self._conn.sendall(data)


class HeldMirror(standin.Mirror):
    """The mirror, counting fetches in flight from their connection to the start
    of their answer (inside the time the server counts them in flight) and
    holding each answer until hold(self) is false or hold_limit seconds pass."""

    def __init__(self):
        self.cond = threading.Condition()
        self.arrived = 0
        self.now = 0
        self.peak = 0
        self.hold = lambda m: False
        self.hold_limit = DEADLINE
        super().__init__()

    def _serve(self, conn, port, tls):
        with self.cond:
            self.arrived += 1
            self.now += 1
            self.peak = max(self.peak, self.now)
            self.cond.notify_all()
            # Looked at again now and then too: a hold may wait on the server's console.
            deadline = time.time() + self.hold_limit
            while self.hold(self) and time.time() < deadline:
                self.cond.wait(0.02)
        done = []

        def answering():
            if not done:
                done.append(True)
                with self.cond:
                    self.now -= 1
                    self.cond.notify_all()
        try:
            super()._serve(_Counted(conn, answering), port, tls)
        finally:
            answering()

    def hold_until(self, hold, limit=DEADLINE):
        with self.cond:
            self.hold = hold
            self.hold_limit = limit

    def let_go(self):
        with self.cond:
            self.hold = lambda m: False
            self.cond.notify_all()

    def wait(self, condition, timeout=DEADLINE):
        with self.cond:
            return self.cond.wait_for(lambda: condition(self), timeout)

    def reset(self):
        self.let_go()
        with self.cond:
            self.arrived = self.peak = 0
        self.clear()


def samples(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out


class PoliteServer(harness.Server):
    """tileproxy with the mirror as "ostrel" and its metrics port on."""

    def __init__(self, mirror, env):
        self.metrics_port = harness.free_port()
        full = {"TILEPROXY_MIRROR_HOST": mirror.host, "TILEPROXY_METRICS_ADDR": "127.0.0.1:%d" % self.metrics_port}
        full.update(env)
        super().__init__(env=full)

    def metric(self, name):
        conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=10)
        try:
            conn.request("GET", "/metrics")
            return samples(conn.getresponse().read().decode()).get(name + '{source="ostrel"}')
        finally:
            conn.close()

    def wait_metric(self, name, value):
        deadline = time.time() + DEADLINE
        while time.time() < deadline:
            if self.metric(name) == value:
                return True
            time.sleep(0.02)
        return False

    def log_statuses(self, path, count):
        """The statuses of the request log lines for path, once count of them are there."""
        deadline = time.time() + DEADLINE
        while True:
            lines = [l for l in self.stdout().splitlines() if l.startswith("[TILEPROXY] ") and '"%s"' % path in l]
            if len(lines) >= count or time.time() > deadline:
                return sorted(int(l.split("|")[1]) for l in lines)
            time.sleep(0.02)


def tile_path(x, y=1, z=5):
    return "/wmts/ostrel?x=%d&y=%d&z=%d" % (x, y, z)


def burst(server, paths):
    """Asks for every path at once, each on a connection of its own: [(status, headers, body)]."""
    results = [None] * len(paths)

    def one(i):
        try:
            results[i] = server.request("GET", paths[i], timeout=DEADLINE)
        except OSError as e:
            results[i] = (None, [], repr(e).encode())
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(paths))]
    for t in threads:
        t.start()
    return threads, results


def finish(threads):
    for t in threads:
        t.join(DEADLINE)


def stored_files(cwd):
    root = os.path.join(cwd, "tiles", "ostrel")
    return [os.path.join(d, f) for d, _, files in os.walk(root) for f in files]


def wait_stored(cwd, n, timeout=DEADLINE):
    """The stored files once there are n of them or the timeout has passed:
    the fetching request writes its tile after the waiting clients have theirs."""
    deadline = time.time() + timeout
    while True:
        files = stored_files(cwd)
        if len(files) >= n or time.time() >= deadline:
            return files
        time.sleep(0.01)


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mirror = HeldMirror()

    @classmethod
    def tearDownClass(cls):
        cls.mirror.close()

    def setUp(self):
        self.mirror.reset()
        self.mirror.rules.clear()

    def tearDown(self):
        self.mirror.let_go()


class Coalescing(Base):
    CLIENTS = 100

    def test_many_clients_one_fetch_one_outcome(self):
        body = bytes(range(256)) * 12
        cases = (
            # upstream answer, status every client gets, its body, tile stored, standard-error line
            ("200", dict(body=body), 200, body, True, ""),
            ("503", dict(status=503), 503, b"", False, "Error(503): "),
            ("short body", dict(size=1023), 404, b"", False, ""),
        )
        for label, rule, status, want, stored, err in cases:
            with self.subTest(label), PoliteServer(self.mirror, {"TILEPROXY_COALESCE": "1"}) as s:
                self.mirror.reset()
                self.mirror.rule(3, **rule)
                self.mirror.hold_until(lambda m: True)
                path = tile_path(3)
                threads, results = burst(s, [path] * self.CLIENTS)
                # Every other client waits for the one fetch before it is answered.
                self.assertTrue(s.wait_metric("tileproxy_upstream_coalesced_total", self.CLIENTS - 1))
                self.mirror.let_go()
                finish(threads)
                self.assertEqual({r[0] for r in results}, {status})
                self.assertEqual({r[2] for r in results}, {want})
                if status == 200:
                    self.assertEqual({harness.header(r[1], "Content-Type") for r in results}, {"image/png"})
                    self.assertEqual({harness.header(r[1], "Content-Length") for r in results}, {str(len(body))})
                self.assertEqual(len(self.mirror.requests()), 1)
                self.assertEqual(s.log_statuses(path, self.CLIENTS), [status] * self.CLIENTS)
                self.assertEqual(s.wait_count("RESOURCE: {} ", 1), 1)
                if err:  # the two streams are read apart: the line may come a moment after the answers
                    self.assertTrue(s.wait_stderr(err, timeout=DEADLINE))
                self.assertEqual(s.stderr().count("Error("), 1 if err else 0)
                self.assertEqual(len(wait_stored(s.cwd, 1) if stored else stored_files(s.cwd)), 1 if stored else 0)
                # The one upstream response advanced the fetch counters once.
                self.assertEqual(s.metric("tileproxy_upstream_fetch_duration_seconds_count"), 1)

    def test_off_every_client_fetches_as_before(self):
        for env in ({}, {"TILEPROXY_COALESCE": "0"}):
            with self.subTest(env=env), PoliteServer(self.mirror, env) as s:
                self.mirror.reset()
                self.mirror.hold_until(lambda m: m.arrived < self.CLIENTS)
                path = tile_path(4)
                threads, results = burst(s, [path] * self.CLIENTS)
                finish(threads)
                self.assertEqual({r[0] for r in results}, {200})
                self.assertEqual(self.mirror.arrived, self.CLIENTS)
                self.assertEqual(len(self.mirror.requests()), self.CLIENTS)
                self.assertEqual(s.log_statuses(path, self.CLIENTS), [200] * self.CLIENTS)
                self.assertEqual(s.wait_count("RESOURCE: {} ", self.CLIENTS), self.CLIENTS)
                self.assertEqual(s.metric("tileproxy_upstream_coalesced_total"), 0)

    def test_clients_that_go_away_leave_the_fetch_to_the_others(self):
        with PoliteServer(self.mirror, {"TILEPROXY_COALESCE": "1"}) as s:
            self.mirror.hold_until(lambda m: True)
            path = tile_path(5)
            gone = []
            for _ in range(5):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                c.sendall(("GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % path).encode())
                gone.append(c)
            threads, results = burst(s, [path] * 5)
            self.assertTrue(s.wait_metric("tileproxy_upstream_coalesced_total", 9))
            for c in gone:
                c.close()
            self.mirror.let_go()
            finish(threads)
            self.assertEqual({r[0] for r in results}, {200})
            self.assertEqual(len(self.mirror.requests()), 1)
            self.assertEqual(len(wait_stored(s.cwd, 1)), 1)
            # The server goes on: the tile is now a store hit.
            self.assertEqual(s.request("GET", path)[0], 200)
            self.assertEqual(len(self.mirror.requests()), 1)


class Ceiling(Base):
    def test_a_burst_of_misses_never_has_more_than_the_ceiling_in_flight(self):
        with PoliteServer(self.mirror, {"TILEPROXY_UPSTREAM_MAX": "2"}) as s:
            # Each answer waits for a second fetch in flight (or a few seconds, for the last).
            self.mirror.hold_until(lambda m: m.now < 2, limit=5)
            paths = [tile_path(100 + i) for i in range(50)]
            threads, results = burst(s, paths)
            finish(threads)
            self.assertEqual([r[0] for r in results], [200] * 50)
            self.assertEqual(len(self.mirror.requests()), 50)
            self.assertEqual(self.mirror.peak, 2)
            self.assertEqual(s.wait_count("RESOURCE: {} ", 50), 50)
            self.assertEqual(s.metric("tileproxy_upstream_queued"), 0)
            self.assertEqual(s.metric("tileproxy_upstream_queue_timeouts_total"), 0)

    def test_queued_fetches_are_counted_and_start_as_fetches_end(self):
        with PoliteServer(self.mirror, {"TILEPROXY_UPSTREAM_MAX": "1"}) as s:
            self.mirror.hold_until(lambda m: True)
            threads, results = burst(s, [tile_path(200 + i) for i in range(4)])
            self.assertTrue(s.wait_metric("tileproxy_upstream_queued", 3))
            # The one with the place connects in its own time; the others stay queued.
            self.assertTrue(self.mirror.wait(lambda m: m.arrived == 1))
            self.assertEqual(s.metric("tileproxy_upstream_queued"), 3)
            self.mirror.let_go()
            finish(threads)
            self.assertEqual([r[0] for r in results], [200] * 4)
            self.assertEqual(self.mirror.peak, 1)
            self.assertTrue(s.wait_metric("tileproxy_upstream_queued", 0))

    def test_past_the_queue_timeout_503_with_retry_after(self):
        env = {"TILEPROXY_UPSTREAM_MAX": "2", "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT": "1"}
        with PoliteServer(self.mirror, env) as s:
            # The stand-in answers the two fetches in flight only after the
            # three queued requests have given up (a 3 s answer, made certain).
            self.mirror.hold_until(lambda m: s.stderr().count("Error(503)") < 3)
            threads, results = burst(s, [tile_path(300 + i) for i in range(5)])
            finish(threads)
            statuses = sorted(r[0] for r in results)
            self.assertEqual(statuses, [200, 200, 503, 503, 503])
            for status, headers, body in results:
                if status == 503:
                    self.assertEqual(harness.header(headers, "Retry-After"), "1")
                    self.assertEqual(body, b"")
            self.assertEqual(len(self.mirror.requests()), 2)
            self.assertEqual(s.stderr(), "Error(503): ostrel: waited 1 s for a free upstream fetch\n" * 3)
            self.assertEqual(s.wait_count("RESOURCE: {} ", 2), 2)
            self.assertEqual(s.metric("tileproxy_upstream_queue_timeouts_total"), 3)
            self.assertEqual(s.metric("tileproxy_upstream_queued"), 0)


class Together(Base):
    def test_one_waiting_tile_takes_one_place_in_the_queue(self):
        env = {"TILEPROXY_UPSTREAM_MAX": "1", "TILEPROXY_COALESCE": "1"}
        with PoliteServer(self.mirror, env) as s:
            self.mirror.hold_until(lambda m: True)
            first, first_results = burst(s, [tile_path(400)])
            self.assertTrue(self.mirror.wait(lambda m: m.arrived == 1))
            threads, results = burst(s, [tile_path(401)] * 10)
            self.assertTrue(s.wait_metric("tileproxy_upstream_coalesced_total", 9))
            self.assertTrue(s.wait_metric("tileproxy_upstream_queued", 1))
            self.mirror.let_go()
            finish(first + threads)
            self.assertEqual([r[0] for r in first_results + results], [200] * 11)
            self.assertEqual(len(self.mirror.requests()), 2)
            self.assertEqual(self.mirror.peak, 1)

    def test_waiters_of_a_timed_out_tile_get_its_503(self):
        # Long enough for all five to join the one queued fetch before it gives up.
        env = {"TILEPROXY_UPSTREAM_MAX": "1", "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT": "5", "TILEPROXY_COALESCE": "1"}
        with PoliteServer(self.mirror, env) as s:
            self.mirror.hold_until(lambda m: "Error(503)" not in s.stderr())
            first, first_results = burst(s, [tile_path(500)])
            self.assertTrue(self.mirror.wait(lambda m: m.arrived == 1))
            threads, results = burst(s, [tile_path(501)] * 5)
            finish(first + threads)
            self.assertEqual(first_results[0][0], 200)
            self.assertEqual({(r[0], harness.header(r[1], "Retry-After"), r[2]) for r in results}, {(503, "1", b"")})
            self.assertEqual(s.stderr(), "Error(503): ostrel: waited 5 s for a free upstream fetch\n")
            self.assertEqual(s.metric("tileproxy_upstream_queue_timeouts_total"), 1)
            self.assertEqual(s.metric("tileproxy_upstream_coalesced_total"), 4)


class Settings(unittest.TestCase):
    def test_the_packaged_settings_file_starts_the_server_polite(self):
        env = {}
        with open(os.path.join(harness.HERE, "..", "..", "packaging", "tileproxy.env")) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    name, _, value = line.partition("=")
                    env[name] = value
        self.assertEqual((env.get("TILEPROXY_COALESCE"), env.get("TILEPROXY_UPSTREAM_MAX")), ("1", "2"))
        with harness.Server(env=env) as s:
            self.assertEqual(s.request("GET", "/wmts/bing?x=1&y=1&z=1")[0], 400)
        self.assertEqual(s.stderr(), "")

    def test_malformed_settings_stop_start_up(self):
        whole = "must be a whole number of %s from %d to %d, not \"%s\""
        cases = (
            ({"TILEPROXY_COALESCE": "yes"}, 'TILEPROXY_COALESCE must be 0 or 1, not "yes"'),
            ({"TILEPROXY_COALESCE": ""}, 'TILEPROXY_COALESCE must be 0 or 1, not ""'),
            ({"TILEPROXY_COALESCE": "2"}, 'TILEPROXY_COALESCE must be 0 or 1, not "2"'),
            ({"TILEPROXY_UPSTREAM_MAX": "0"}, "TILEPROXY_UPSTREAM_MAX " + whole % ("fetches", 1, 10000, "0")),
            ({"TILEPROXY_UPSTREAM_MAX": "10001"}, "TILEPROXY_UPSTREAM_MAX " + whole % ("fetches", 1, 10000, "10001")),
            ({"TILEPROXY_UPSTREAM_MAX": "two"}, "TILEPROXY_UPSTREAM_MAX " + whole % ("fetches", 1, 10000, "two")),
            ({"TILEPROXY_UPSTREAM_QUEUE_TIMEOUT": "5"},
             "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT is set without TILEPROXY_UPSTREAM_MAX: without a ceiling nothing queues"),
            ({"TILEPROXY_UPSTREAM_MAX": "2", "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT": "0"},
             "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT " + whole % ("seconds", 1, 3600, "0")),
            ({"TILEPROXY_UPSTREAM_MAX": "2", "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT": "30s"},
             "TILEPROXY_UPSTREAM_QUEUE_TIMEOUT " + whole % ("seconds", 1, 3600, "30s")),
        )
        for env, message in cases:
            with self.subTest(env=env):
                s = harness.Server(env=env, wait=False)
                try:
                    code = s.proc.wait(DEADLINE)
                finally:
                    s.stop()
                self.assertEqual(code, 2)
                self.assertEqual(s.stderr(), "tileproxy: %s\n" % message)
                self.assertNotIn("Port::", s.stdout())


if __name__ == "__main__":
    unittest.main()
