"""Serving under pressure: with few descriptors and a flood of connections
that send nothing, drip their heads or idle, a fresh visitor is still
answered and an ordinary keep-alive client keeps being served; a flood on the
metrics port does not keep /healthz out; and a console read slowly slows the
server down instead of stopping it, every line arriving whole and in order."""

import os
import re
import resource
import socket
import subprocess
import threading
import time
import unittest

import harness
import standin
from harness import Server

PNG = b"\x89PNG\r\n\x1a\n"
TILE = "/wmts/osm?x=1&y=2&z=3"
# The ceiling is three quarters of the descriptors; the rest must hold the
# server's own, a few per I/O thread (one per usable CPU), besides the places
# being made and the files being read: more CPUs, more descriptors.
DESCRIPTORS = 300 + 8 * len(os.sched_getaffinity(0))
FLOOD = DESCRIPTORS * 3 // 2  # well past the ceiling
# Far below the 60 s head limit a flood connection may hold its place for.
ANSWER_WITHIN = 20


def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def plant_tile(cwd, data):
    path = os.path.join(cwd, "tiles", "osm", "tiles_v1", "3", "1", "2.png")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_answer(sock):
    """One answer on sock: (status, body)."""
    head, body = harness.read_answer(sock)
    return int(head.split(b" ")[1]), body


def get(sock, path=TILE):
    sock.sendall(("GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % path).encode())
    return read_answer(sock)


def fresh_get(port, path=TILE):
    with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_WITHIN) as s:
        return get(s, path)


class Flood:
    """FLOOD connections of one kind, held open until close()."""

    def __init__(self, port, kind):
        self.socks, self.stop = [], threading.Event()
        self.drip = None
        for _ in range(FLOOD):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            self.socks.append(s)
        if kind == "drip":  # each sends its head a byte a second
            self.drip = threading.Thread(target=self._drip, daemon=True)
            self.drip.start()
        elif kind == "idle":  # each asks once, then idles on its keep-alive connection
            for s in self.socks:
                s.setblocking(True)
                s.settimeout(ANSWER_WITHIN)
                try:
                    get(s)
                except OSError:
                    pass  # closed meanwhile to make room for a later one

    def _drip(self):
        head = ("GET %s HTTP/1.1\r\nHost: t\r\n\r\n" % TILE).encode()
        sent = 0
        while not self.stop.wait(1.0) and sent < len(head):
            for s in self.socks:
                try:
                    s.send(head[sent:sent + 1])
                except OSError:
                    pass
            sent += 1

    def close(self):
        self.stop.set()
        if self.drip:
            self.drip.join()
        for s in self.socks:
            s.close()


class ConnectionFloods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_own_descriptor_limit()

    def test_a_fresh_visitor_is_answered_while_the_flood_sits(self):
        for kind in ("silent", "drip", "idle"):
            with self.subTest(kind=kind):
                few = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))
                with Server(preexec_fn=few) as s:
                    plant_tile(s.cwd, PNG + b"f" * 4000)
                    ordinary = socket.create_connection(("127.0.0.1", s.port), timeout=ANSWER_WITHIN)
                    self.addCleanup(ordinary.close)
                    self.assertEqual(get(ordinary)[0], 200)

                    # The ordinary client stays busy throughout, as a map view would.
                    statuses, done = [], threading.Event()

                    def keep_asking():
                        while not done.is_set():
                            try:
                                statuses.append(get(ordinary)[0])
                            except OSError as e:
                                statuses.append(repr(e))
                                return

                    client = threading.Thread(target=keep_asking)
                    client.start()
                    flood = Flood(s.port, kind)
                    try:
                        for i in range(20):
                            status, body = fresh_get(s.port)
                            self.assertEqual((status, len(body)), (200, 4008), "fresh visitor %d" % i)
                    finally:
                        done.set()
                        client.join()
                        flood.close()
                    self.assertTrue(statuses)
                    self.assertEqual(set(statuses), {200})

    def test_at_the_ceiling_the_connection_waiting_longest_for_a_head_makes_room(self):
        with Server(env={"TILEPROXY_MAX_CONNECTIONS": "3"}) as s:
            plant_tile(s.cwd, PNG + b"h" * 2000)
            silent = []
            for _ in range(3):
                silent.append(socket.create_connection(("127.0.0.1", s.port), timeout=5))
                time.sleep(0.05)  # an order among them
            self.assertEqual(fresh_get(s.port)[0], 200)
            # The oldest went; the two others still hold their places and are served.
            self.assertEqual(silent[0].recv(1), b"")
            for c in silent[1:]:
                self.assertEqual(get(c)[0], 200)
            for c in silent:
                c.close()


def closed_by_server(sock):
    """True once the server has closed sock without answering (a reset when
    the request it sent was still unread); False when an answer came."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class NewcomersAtTheCeiling(unittest.TestCase):
    """With both places held by requests waiting on a slow upstream (busy,
    so never closed to make room), or by one of those and a connection still
    sending its head, newcomers are looked at as they come instead of queueing
    until a place frees."""

    @classmethod
    def setUpClass(cls):
        cls.mirror = standin.Mirror()
        for x in (30, 31):
            cls.mirror.rule(x, delay=40)  # far longer than the test

    @classmethod
    def tearDownClass(cls):
        cls.mirror.close()

    def serve_two_places(self):
        self.mirror.clear()
        s = Server(env={"TILEPROXY_MAX_CONNECTIONS": "2", "TILEPROXY_MIRROR_HOST": self.mirror.host})
        self.addCleanup(s.__exit__, None, None, None)
        s.__enter__()
        plant_tile(s.cwd, PNG + b"n" * 2000)
        return s

    def hold_busy(self, port, x):
        """A connection whose request waits on the upstream, once the upstream has it."""
        want = len(self.mirror.requests()) + 1
        c = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_WITHIN)
        self.addCleanup(c.close)
        c.sendall(b"GET /wmts/ostrel?x=%d&y=1&z=5 HTTP/1.1\r\nHost: t\r\n\r\n" % x)
        self.assertGreaterEqual(len(self.mirror.wait_requests(want, timeout=ANSWER_WITHIN)), want)
        return c

    def test_a_silent_newcomer_is_closed_when_no_place_can_be_made(self):
        # (One whose request is there waits for a place: see test_limits.)
        s = self.serve_two_places()
        held = [self.hold_busy(s.port, 30), self.hold_busy(s.port, 31)]
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", s.port), timeout=ANSWER_WITHIN) as c:
                self.assertTrue(closed_by_server(c))
        for c in held:  # nobody was closed for them
            c.setblocking(False)
            with self.assertRaises(BlockingIOError):
                c.recv(1)

    def test_a_visitor_with_its_request_takes_the_place_of_a_young_head(self):
        s = self.serve_two_places()
        busy = self.hold_busy(s.port, 30)
        partial = socket.create_connection(("127.0.0.1", s.port), timeout=ANSWER_WITHIN)
        self.addCleanup(partial.close)
        partial.sendall(b"GET %s HTTP/1.1\r\n" % TILE.encode())
        # A silent newcomer takes nobody's place.
        with socket.create_connection(("127.0.0.1", s.port), timeout=ANSWER_WITHIN) as c:
            self.assertTrue(closed_by_server(c))
        status, body = fresh_get(s.port)
        self.assertEqual((status, len(body)), (200, 2008))
        self.assertTrue(closed_by_server(partial), "the connection still sending its head made room")
        busy.setblocking(False)
        with self.assertRaises(BlockingIOError):
            busy.recv(1)  # the busy one kept its place

    def test_a_visitor_slow_to_send_keeps_its_place_while_silent_ones_knock(self):
        # Silent connections knock again as soon as they are closed, faster
        # than anyone sends a request; a visitor whose request comes 100 ms
        # after it connected is still served, not closed for the next knock.
        s = self.serve_two_places()
        busy = self.hold_busy(s.port, 30)
        partial = socket.create_connection(("127.0.0.1", s.port), timeout=ANSWER_WITHIN)
        self.addCleanup(partial.close)
        partial.sendall(b"GET %s HTTP/1.1\r\n" % TILE.encode())
        stop = threading.Event()

        def knock():
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", s.port), timeout=ANSWER_WITHIN) as c:
                        c.recv(1)
                except OSError:
                    pass
        knockers = [threading.Thread(target=knock, daemon=True) for _ in range(40)]
        for k in knockers:
            k.start()
        try:
            time.sleep(0.5)
            with socket.create_connection(("127.0.0.1", s.port), timeout=ANSWER_WITHIN) as visitor:
                time.sleep(0.1)
                status, body = get(visitor)
            self.assertEqual((status, len(body)), (200, 2008))
        finally:
            stop.set()
            for k in knockers:
                k.join(ANSWER_WITHIN)
        busy.setblocking(False)
        with self.assertRaises(BlockingIOError):
            busy.recv(1)  # the busy one kept its place


class MetricsFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_own_descriptor_limit()

    def test_healthz_is_answered_while_silent_connections_sit_on_the_metrics_port(self):
        metrics = harness.free_port()
        with Server(env={"TILEPROXY_METRICS_ADDR": "127.0.0.1:%d" % metrics}) as s:
            harness.wait_for_listener(s.proc, metrics)
            flood = []
            try:
                for _ in range(3000):
                    c = socket.socket()
                    c.setblocking(False)
                    c.connect_ex(("127.0.0.1", metrics))
                    flood.append(c)
                for i in range(5):
                    status, body = fresh_get(metrics, "/healthz")
                    self.assertEqual((status, body), (200, b"ok"), "health check %d" % i)
            finally:
                for c in flood:
                    c.close()

    def test_a_health_check_slow_to_send_still_gets_a_slot_from_young_silent_ones(self):
        # The slots are held by silent connections too young to be closed for
        # room; a health check whose request comes a moment after its connection
        # is accepted must not be turned away for having sent nothing yet.
        metrics = harness.free_port()
        with Server(env={"TILEPROXY_METRICS_ADDR": "127.0.0.1:%d" % metrics}) as s:
            harness.wait_for_listener(s.proc, metrics)
            for i in range(5):
                silent = [socket.create_connection(("127.0.0.1", metrics)) for _ in range(20)]
                try:
                    with socket.create_connection(("127.0.0.1", metrics), timeout=ANSWER_WITHIN) as c:
                        time.sleep(0.01)
                        status, body = get(c, "/healthz")
                    self.assertEqual((status, body), (200, b"ok"), "health check %d" % i)
                finally:
                    for c in silent:
                        c.close()


LOG_LINE = re.compile(r'^\[TILEPROXY\] \S+ - \S+ \| 404 \| +\S+ \| +127\.0\.0\.1 \| GET +"/seq/(\d+|fresh)"$')


class SlowConsole(unittest.TestCase):
    def test_a_slow_console_reader_slows_serving_and_loses_no_line(self):
        with harness.tempfile.TemporaryDirectory(prefix="tileproxy-e2e-") as cwd:
            env = dict(os.environ, TILEPROXY_MODE="release")
            proc = None

            def spawn(port):
                nonlocal proc
                proc = subprocess.Popen([harness.BIN, "-port", str(port)], cwd=cwd, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                return proc

            # Standard output read slowly, 1 KB at a time, until told to hurry.
            out, hurry, pause = bytearray(), threading.Event(), 0.05

            def read_slowly():
                while True:
                    chunk = os.read(proc.stdout.fileno(), 1024 if not hurry.is_set() else 1 << 20)
                    if not chunk:
                        return
                    out.extend(chunk)
                    if not hurry.is_set():
                        time.sleep(pause)

            err = harness._Collector  # standard error is read at full speed
            proc, port = harness.start_listening(spawn)
            errors = err(proc.stderr)
            reader = threading.Thread(target=read_slowly, daemon=True)
            reader.start()
            try:
                # One keep-alive client asks as fast as it is answered; its
                # pace falls once the console's queue is full.
                asked, stop = [0], threading.Event()

                def hammer():
                    with socket.create_connection(("127.0.0.1", port), timeout=120) as c:
                        while not stop.is_set():
                            self.assertEqual(get(c, "/seq/%d" % asked[0])[0], 404)
                            asked[0] += 1

                client = threading.Thread(target=hammer)
                client.start()
                deadline = time.time() + 120
                while time.time() < deadline:
                    before = asked[0]
                    time.sleep(0.5)
                    if asked[0] > 20000 and asked[0] - before < 1000:
                        break  # held back by the console
                self.assertLess(time.time(), deadline, "the console never held the client back")
                # Backed up by megabytes that take minutes at this pace, the
                # server still answers fresh visitors.
                for i in range(5):
                    self.assertEqual(fresh_get(port, "/seq/fresh")[0], 404, "fresh request %d" % i)
                stop.set()
                client.join()
                hurry.set()
                want = asked[0]
                deadline = time.time() + 120
                while time.time() < deadline and bytes(out).count(b'"/seq/') < want + 5:
                    time.sleep(0.1)
            finally:
                proc.kill()
                proc.wait()
                reader.join(5)
            lines = bytes(out).decode().splitlines()
            self.assertTrue(lines[0].startswith("Port:"), lines[0])
            seq = []
            for line in lines[1:]:
                m = LOG_LINE.match(line)
                self.assertIsNotNone(m, "not a whole request line: %r" % line)
                seq.append(m.group(1))
            self.assertEqual([n for n in seq if n != "fresh"], [str(n) for n in range(want)])
            self.assertEqual(seq.count("fresh"), 5)
            for marker in harness.SANITIZER_MARKERS:
                self.assertNotIn(marker, errors.text())


if __name__ == "__main__":
    unittest.main()
