"""Time limits and the ceiling on client connections: clients that send
nothing, send a head a byte at a time, idle after an answer or never read
lose their connections; at the ceiling the longest-idle keep-alive connection
makes room (the one waiting longest for a head: test_pressure.py), and a
store hit on a busy server still comes from the store."""

import os
import resource
import socket
import subprocess
import time
import unittest

import harness
from harness import Server

PNG = b"\x89PNG\r\n\x1a\n"


def plant_tile(cwd, data, x=1, y=2, z=3):
    path = os.path.join(cwd, "tiles", "osm", "tiles_v1", str(z), str(x), "%d.png" % y)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def closed_within(sock, seconds):
    """Reads until the server closes; the seconds it took, or None if it stayed open."""
    start = time.time()
    sock.settimeout(0.2)
    while time.time() - start < seconds:
        try:
            if not sock.recv(1 << 20):
                return time.time() - start
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return time.time() - start
    return None


def get(sock, path="/wmts/osm?x=1&y=2&z=3"):
    """One keep-alive request on sock; the status line and the body length."""
    sock.sendall(("GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % path).encode())
    head, body = harness.read_answer(sock)
    return head.split(b"\r\n")[0], body


class Settings(unittest.TestCase):
    def test_malformed_settings_refuse_start_up(self):
        for name in ("TILEPROXY_HEADER_TIMEOUT", "TILEPROXY_IDLE_TIMEOUT", "TILEPROXY_MAX_CONNECTIONS"):
            for value in ("", "abc", "-1", "1.5", "10s", " 5", "99999999999999999999"):
                with self.subTest(name=name, value=value):
                    env = dict(os.environ, TILEPROXY_MODE="release", **{name: value})
                    r = subprocess.run([harness.BIN, "-port", "0"], env=env,
                                       capture_output=True, text=True, timeout=10)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(name + " must be a whole number", r.stderr)
                    self.assertEqual(r.stdout, "")
        env = dict(os.environ, TILEPROXY_MODE="release", TILEPROXY_MAX_CONNECTIONS="0")
        r = subprocess.run([harness.BIN, "-port", "0"], env=env, capture_output=True,
                           text=True, timeout=10)
        self.assertEqual(r.returncode, 2)  # at least one connection


class TimeLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(env={"TILEPROXY_HEADER_TIMEOUT": "2", "TILEPROXY_IDLE_TIMEOUT": "3"})
        plant_tile(cls.s.cwd, PNG + b"t" * 3000)
        terrain = os.path.join(cls.s.cwd, "tiles", "tilesterrain")
        os.makedirs(terrain)
        with open(os.path.join(terrain, "big.terrain"), "wb") as f:
            f.truncate(256 << 20)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def connect(self):
        c = socket.create_connection(("127.0.0.1", self.s.port), timeout=5)
        self.addCleanup(c.close)
        return c

    def test_a_client_that_sends_nothing_is_closed_after_the_header_limit(self):
        took = closed_within(self.connect(), 8)
        self.assertIsNotNone(took)
        self.assertGreaterEqual(took, 1.5)

    def test_a_head_sent_a_byte_at_a_time_is_cut_off(self):
        c = self.connect()
        start = time.time()
        cut = False
        for b in b"GET /wmts/osm?x=1&y=2&z=3 HTTP/1.1\r\nHost: slow.example\r\n\r\n":
            try:
                c.send(bytes([b]))
            except OSError:
                cut = True
                break
            time.sleep(0.25)
            if closed_within(c, 0.01) is not None:
                cut = True
                break
        self.assertTrue(cut, "the whole head went through in %.1fs" % (time.time() - start))
        self.assertLess(time.time() - start, 6)

    def test_idle_keep_alive_is_closed_after_the_idle_limit_and_served_within_it(self):
        c = self.connect()
        self.assertEqual(get(c)[0], b"HTTP/1.1 200 OK")
        time.sleep(1.5)  # within the idle limit: the connection still serves
        self.assertEqual(get(c)[0], b"HTTP/1.1 200 OK")
        took = closed_within(c, 8)
        self.assertIsNotNone(took)
        self.assertGreaterEqual(took, 2.5)

    def test_a_client_that_never_reads_loses_its_connection(self):
        c = self.connect()
        c.sendall(b"GET /terrain/tilesterrain/big.terrain HTTP/1.1\r\nHost: t\r\n\r\n")
        time.sleep(5)  # the server's sends stall on full buffers for longer than the limit
        # What the buffers held still arrives, then the end: never the whole file.
        got = 0
        c.settimeout(5)
        try:
            while True:
                chunk = c.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        except (ConnectionResetError, socket.timeout):
            pass
        self.assertLess(got, 256 << 20)

    def test_the_server_serves_on_meanwhile(self):
        c = self.connect()
        status, body = get(c)
        self.assertEqual((status, len(body)), (b"HTTP/1.1 200 OK", 3008))


class Ceiling(unittest.TestCase):
    def test_at_the_ceiling_the_longest_idle_keep_alive_connection_makes_room(self):
        with Server(env={"TILEPROXY_MAX_CONNECTIONS": "4"}) as s:
            plant_tile(s.cwd, PNG + b"c" * 2000)
            idle = []
            for _ in range(4):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                self.assertEqual(get(c)[0], b"HTTP/1.1 200 OK")
                idle.append(c)
                time.sleep(0.1)
            time.sleep(1.2)  # idle long enough to be let go
            new = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            self.assertEqual(get(new)[0], b"HTTP/1.1 200 OK")
            self.assertIsNotNone(closed_within(idle[0], 3), "the oldest idle connection stayed open")
            for c in idle[1:]:
                self.assertEqual(get(c)[0], b"HTTP/1.1 200 OK")
            for c in idle + [new]:
                c.close()

    def test_with_nothing_idle_or_waiting_for_a_head_accepting_waits_for_a_free_place(self):
        with Server(env={"TILEPROXY_MAX_CONNECTIONS": "3", "TILEPROXY_HEADER_TIMEOUT": "2"}) as s:
            plant_tile(s.cwd, PNG + b"w" * 2000)
            terrain = os.path.join(s.cwd, "tiles", "tilesterrain")
            os.makedirs(terrain)
            with open(os.path.join(terrain, "big.terrain"), "wb") as f:
                f.truncate(256 << 20)
            # Every place is busy sending to a client that never reads.
            busy = []
            for _ in range(3):
                b = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                b.sendall(b"GET /terrain/tilesterrain/big.terrain HTTP/1.1\r\nHost: t\r\n\r\n")
                busy.append(b)
            time.sleep(0.3)
            start = time.time()
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            self.assertEqual(get(c)[0], b"HTTP/1.1 200 OK")
            # Answered only once the busy ones had used up their send limit.
            self.assertGreaterEqual(time.time() - start, 1.0)
            for x in busy + [c]:
                x.close()

    def test_a_store_hit_stays_a_store_hit_when_clients_hold_every_place(self):
        # With few descriptors, connections that send nothing fill the ceiling;
        # the descriptors kept back still open the stored tile for a client
        # that was already connected: 200 from the store, no upstream attempt.
        few = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (300, 300))
        with Server(env={"TILEPROXY_HEADER_TIMEOUT": "30"}, preexec_fn=few) as s:
            plant_tile(s.cwd, PNG + b"h" * 2000)
            client = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            self.assertEqual(get(client)[0], b"HTTP/1.1 200 OK")
            flood = []
            for _ in range(400):
                try:
                    flood.append(socket.create_connection(("127.0.0.1", s.port), timeout=1))
                except OSError:
                    break
            time.sleep(0.5)
            for _ in range(50):
                status, body = get(client)
                self.assertEqual((status, len(body)), (b"HTTP/1.1 200 OK", 2008))
            self.assertNotIn("RESOURCE", s.stdout())
            for x in flood + [client]:
                x.close()

    @unittest.skipIf(harness.undefined_behaviour_checks(),
                     "UndefinedBehaviorSanitizer's own checks need the descriptors this test takes away")
    def test_a_store_that_cant_be_read_is_no_miss(self):
        # The process's descriptors run out (its limit lowered under what it
        # holds): a stored tile can't be opened, which is no reason to fetch
        # it. 503 with Retry-After, a store line and the store unhealthy, no
        # upstream attempt; served again once descriptors are back.
        with Server(metrics=True) as s:
            plant_tile(s.cwd, PNG + b"r" * 2000)
            client = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            self.assertEqual(get(client)[0], b"HTTP/1.1 200 OK")
            health = socket.create_connection(("127.0.0.1", s.metrics_port), timeout=5)
            health.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
            self.assertEqual(harness.read_answer(health)[0].split(b"\r\n")[0], b"HTTP/1.1 200 OK")
            limits = resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE)
            resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE, (3, limits[1]))
            try:
                for _ in range(3):
                    client.sendall(b"GET /wmts/osm?x=1&y=2&z=3 HTTP/1.1\r\nHost: t\r\n\r\n")
                    head, body = harness.read_answer(client)
                    self.assertEqual(head.split(b"\r\n")[0], b"HTTP/1.1 503 Service Unavailable")
                    self.assertIn(b"\r\nRetry-After: 1", head)
                    self.assertEqual(body, b"")
                health.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
                head, body = harness.read_answer(health)
                self.assertEqual(head.split(b"\r\n")[0], b"HTTP/1.1 503 Service Unavailable")
                self.assertIn(b"store reads failing: no_descriptors", body)
            finally:
                resource.prlimit(s.proc.pid, resource.RLIMIT_NOFILE, limits)
            self.assertEqual(get(client)[0], b"HTTP/1.1 200 OK")
            self.assertTrue(s.wait_stderr("store: read_no_descriptors: ./tiles/osm/tiles_v1/3/1/2.png: tile not read, "
                                          "answered 503: too many open files (1 failure of this reason since the "
                                          "last such line)\n"), s.stderr())
            self.assertEqual(s.stderr().count("store: "), 1)  # one line a minute
            self.assertNotIn("RESOURCE", s.stdout())
            health.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n")
            _, text = harness.read_answer(health)
            self.assertIn(b'tileproxy_store_read_failures_total{reason="no_descriptors",source="osm"} 3', text)
            self.assertIn(b'tileproxy_store_misses_total{source="osm"} 0', text)
            client.close()
            health.close()


if __name__ == "__main__":
    unittest.main()
