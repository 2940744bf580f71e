"""A stop that loses no request: TILEPROXY_DRAIN_TIMEOUT, and a listening
socket handed over by a service manager (LISTEN_FDS, LISTEN_PID).

With a drain time, SIGTERM closes the listening socket at once, closes the
connections idling between requests, lets every request in flight finish (a
slow miss, a request waiting for another's fetch of the same tile, a miss
queued for a free fetch), says "Connection: close" on the last answer of each
connection, and ends the process with status 2 once nothing is under way, when
the time is up, or at a second signal. Without it a stop ends the process at
once, as it always did. A second instance on the same handed-over socket
serves beside the first, so draining the first loses nothing.

The upstream is a stand-in mirror on loopback; the test makes the handed-over
socket itself and starts the server through a small wrapper that puts it at
descriptor 3 and names its own process id in LISTEN_PID, as systemd does."""

import http.client
import os
import random
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

import harness
import standin
from harness import Server, header, wait_until

DRAIN = "TILEPROXY_DRAIN_TIMEOUT"
SLOW = 2.0  # seconds the slow tiles take upstream

# Execs the server with `fd` at descriptor 3, LISTEN_FDS and LISTEN_PID set
# ("self": the process id the server will have, this one's, kept across exec).
WRAPPER = """
import os, sys
fd, count, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
if fd != 3:
    os.dup2(fd, 3)
    os.close(fd)
os.environ["LISTEN_FDS"] = count
os.environ["LISTEN_PID"] = str(os.getpid()) if pid == "self" else pid
os.execv(sys.argv[4], sys.argv[4:])
"""


def handed_over(fd, count="1", pid="self"):
    return [sys.executable, "-c", WRAPPER, str(fd), count, pid, os.path.realpath(harness.BIN)]


def listening_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s


def put(base, rel, data):
    path = os.path.join(base, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def refused(port):
    """Whether a new connection is turned away: refused, or reset when it was
    queued just as the listening socket closed."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except (ConnectionRefusedError, ConnectionResetError):
        return True


def ask(conn, path):
    """One GET on a kept connection: (status, body, its client must close), or
    an exception: NoAnswer when not a byte of the answer came, Cut after some."""
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
    except http.client.RemoteDisconnected:
        raise NoAnswer()
    except (ConnectionResetError, BrokenPipeError) as e:
        raise NoAnswer() from e
    try:
        body = resp.read()
    except (http.client.IncompleteRead, ConnectionError) as e:
        raise Cut(repr(e)) from e
    return resp.status, body, resp.will_close, resp


class NoAnswer(Exception):
    pass


class Cut(Exception):
    pass


def temporaries(root):
    return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names if ".tmp" in n]


class MalformedSetting(unittest.TestCase):
    def test_a_malformed_value_names_the_setting_and_stops_start_up(self):
        for value in ("", "0", "3601", "ten", "-5", " 5", "1.5"):
            with self.subTest(value=value):
                code, out, err = harness.refused({DRAIN: value}, 10)
                self.assertEqual(code, 2)
                self.assertIn(DRAIN, err)
                self.assertNotIn("Port::", out)


class Drain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mirror = standin.Mirror()
        for x in (1, 2, 3):
            cls.mirror.rule(x, delay=SLOW, size=20000 + x)
        cls.mirror.rule(9, delay=60, size=5000)  # outlasts every drain time here

    @classmethod
    def tearDownClass(cls):
        cls.mirror.close()

    def server(self, **env):
        full = {"TILEPROXY_MIRROR_HOST": self.mirror.host}
        full.update(env)
        return Server(env=full)

    def background(self, fn, *args):
        out = {}

        def run():
            try:
                out["result"] = fn(*args)
            except Exception as e:  # seen by the test through out
                out["error"] = e
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t, out

    def test_requests_in_flight_finish_and_are_stored_while_new_clients_are_refused(self):
        s = self.server(**{DRAIN: "20", "TILEPROXY_COALESCE": "1", "TILEPROXY_UPSTREAM_MAX": "1"})
        try:
            put(s.cwd, "tiles/ostrel/tiles_v1/3/5/5.png", b"stored" * 500)
            # A kept-alive connection (one answer already) whose next request is the slow miss.
            kept = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
            self.assertEqual(ask(kept, "/wmts/ostrel?x=5&y=5&z=3")[:2], (200, b"stored" * 500))
            idle = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
            self.assertEqual(ask(idle, "/wmts/ostrel?x=5&y=5&z=3")[0], 200)

            miss = "/wmts/ostrel?x=1&y=1&z=3"
            asked = [self.background(ask, kept, miss)]
            self.mirror.wait_requests(1)
            fresh = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
            asked.append(self.background(ask, fresh, miss))  # waits for the fetch under way
            queued = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
            asked.append(self.background(ask, queued, "/wmts/ostrel?x=2&y=1&z=3"))  # waits for a free fetch
            time.sleep(0.3)  # both are in the server, waiting
            self.assertEqual(len(self.mirror.requests()), 1)

            began = time.time()
            s.proc.send_signal(signal.SIGTERM)
            # No new client is taken: the listening socket is closed at once.
            self.assertTrue(wait_until(lambda: refused(s.port), 1.0, 0.01), "still accepting after SIGTERM")
            # The idle keep-alive connection is closed by the server.
            idle.sock.settimeout(2)
            self.assertEqual(idle.sock.recv(1), b"")
            while s.proc.poll() is None and time.time() - began < SLOW - 0.5:
                self.assertTrue(refused(s.port))
                time.sleep(0.1)

            for t, _ in asked:
                t.join(30)
            answers = [out.get("result") or out.get("error") for _, out in asked]
            for (t, out), x in zip(asked, (1, 1, 2)):
                self.assertIn("result", out, answers)
                status, body, close, resp = out["result"]
                self.assertEqual(status, 200, answers)
                self.assertTrue(body == standin.tile_bytes(x, 1, 3, 20000 + x), "tile %d not whole" % x)
                self.assertTrue(close)
                self.assertEqual(header(resp.getheaders(), "Connection"), "close")
            s.proc.wait(20)
            took = time.time() - began
            self.assertEqual(s.proc.returncode, 2)
            # The queued miss starts once the first fetch is done: two slow fetches in all.
            self.assertLess(took, 2 * SLOW + 3)
            self.assertGreater(took, 2 * SLOW - 1.5)
            # Stored whole, nothing half-written left behind, every line written.
            for x in (1, 2):
                with open(os.path.join(s.cwd, "tiles/ostrel/tiles_v1/3/%d/1.png" % x), "rb") as f:
                    self.assertTrue(f.read() == standin.tile_bytes(x, 1, 3, 20000 + x))
            self.assertEqual(temporaries(os.path.join(s.cwd, "tiles")), [])
            s.out.join(5)
            self.assertEqual(s.stdout().count('| 200 |'), 5, s.stdout())
            self.assertEqual(s.stdout().count("RESOURCE: "), 2, s.stdout())
            self.assertEqual(len(self.mirror.requests()), 2)
            for conn in (kept, idle, fresh, queued):
                conn.close()
        finally:
            self.mirror.clear()
            s.stop()

    def test_with_nothing_in_flight_the_process_ends_at_once(self):
        s = self.server(**{DRAIN: "30"})
        try:
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
            self.assertEqual(ask(conn, "/wmts/nowhere?x=1&y=1&z=1")[0], 400)
            began = time.time()
            s.proc.send_signal(signal.SIGINT)
            s.proc.wait(10)
            self.assertEqual(s.proc.returncode, 2)
            self.assertLess(time.time() - began, 5)  # far from the drain time
            conn.close()
        finally:
            s.stop()

    def test_the_drain_ends_when_its_time_is_up_or_at_a_second_signal(self):
        for drain, second in (("1", False), ("30", True)):
            with self.subTest(drain=drain, second_signal=second):
                s = self.server(**{DRAIN: drain})
                try:
                    t, out = self.background(s.request, "GET", "/wmts/ostrel?x=9&y=1&z=3")
                    self.mirror.wait_requests(1)
                    began = time.time()
                    s.proc.send_signal(signal.SIGTERM)
                    if second:
                        time.sleep(0.5)
                        self.assertIsNone(s.proc.poll())  # still draining
                        s.proc.send_signal(signal.SIGTERM)
                    s.proc.wait(10)
                    took = time.time() - began
                    self.assertEqual(s.proc.returncode, 2)
                    self.assertLess(took, 5)  # far from the miss's 60 s and the second case's drain time
                    if not second:
                        self.assertGreater(took, 0.9)
                    t.join(10)
                    self.assertNotIn("result", out)  # the miss was cut off
                finally:
                    self.mirror.clear()
                    s.stop()

    def test_without_the_setting_a_stop_ends_the_process_at_once(self):
        s = self.server()
        try:
            t, out = self.background(s.request, "GET", "/wmts/ostrel?x=1&y=1&z=4")
            self.mirror.wait_requests(1)
            began = time.time()
            s.proc.send_signal(signal.SIGTERM)
            s.proc.wait(10)
            self.assertEqual(s.proc.returncode, 2)
            self.assertLess(time.time() - began, SLOW)  # before the miss could have been answered
            t.join(10)
            self.assertNotIn("result", out)
            self.assertFalse(os.path.exists(os.path.join(s.cwd, "tiles/ostrel/tiles_v1/4/1/1.png")))
        finally:
            self.mirror.clear()
            s.stop()

    def test_the_health_check_says_draining(self):
        full = {"TILEPROXY_MIRROR_HOST": self.mirror.host, DRAIN: "20"}
        s = Server(env=full, metrics=True)
        try:
            health = http.client.HTTPConnection("127.0.0.1", s.metrics_port, timeout=10)
            self.assertEqual(ask(health, "/healthz")[:2], (200, b"ok"))
            t, out = self.background(s.request, "GET", "/wmts/ostrel?x=3&y=1&z=5")
            self.mirror.wait_requests(1)
            s.proc.send_signal(signal.SIGTERM)
            self.assertTrue(wait_until(lambda: refused(s.port), 1.0, 0.01))
            # Answers on a kept connection close it; a fresh health check is still answered.
            status, body, close, _ = ask(health, "/healthz")
            self.assertEqual((status, body, close), (503, b"draining", True))
            fresh = http.client.HTTPConnection("127.0.0.1", s.metrics_port, timeout=10)
            self.assertEqual(ask(fresh, "/healthz")[:2], (503, b"draining"))
            t.join(30)
            self.assertEqual(out["result"][0], 200)
            s.proc.wait(20)
            self.assertEqual(s.proc.returncode, 2)
            health.close()
            fresh.close()
        finally:
            self.mirror.clear()
            s.stop()


class HandedOverSocket(unittest.TestCase):
    def test_it_is_served_on_instead_of_binding_the_port(self):
        with listening_socket() as sock, harness.ClosedPort() as closed:
            port = sock.getsockname()[1]
            # -port names a port that can't be bound: only the handed-over socket can work.
            s = Server(command=handed_over(sock.fileno()), port=closed.port, wait=False, pass_fds=(sock.fileno(),))
            try:
                self.assertTrue(s.wait_stdout("Port:: %d\n" % closed.port), s.stderr())
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                self.assertEqual(ask(conn, "/wmts/nowhere?x=1&y=1&z=1")[0], 400)
                self.assertTrue(refused(closed.port))
                self.assertIsNone(s.proc.poll())
                conn.close()
            finally:
                s.stop()

    def test_what_is_not_for_this_process_or_cannot_be_served_on(self):
        with listening_socket() as sock, tempfile.TemporaryFile() as plain:
            # Another process's sockets: not ours to take; -port is bound as usual.
            s = Server(command=handed_over(sock.fileno(), pid="1"), pass_fds=(sock.fileno(),))
            try:
                self.assertEqual(s.request("GET", "/wmts/nowhere?x=1&y=1&z=1")[0], 400)
            finally:
                s.stop()
            cases = (  # descriptor, LISTEN_FDS, what the message says
                (sock.fileno(), "2", "LISTEN_FDS: 2 descriptors handed over"),
                (sock.fileno(), "one", "LISTEN_FDS must be the number of descriptors"),
                (plain.fileno(), "1", "LISTEN_FDS: descriptor 3 is not a listening TCP socket"),
            )
            for fd, count, message in cases:
                with self.subTest(count=count, message=message):
                    s = Server(command=handed_over(fd, count), wait=False, pass_fds=(fd,))
                    try:
                        s.proc.wait(10)
                        self.assertEqual(s.proc.returncode, 2)
                        self.assertTrue(s.wait_stderr(message), s.stderr())
                        s.out.join(5)
                        self.assertNotIn("Port::", s.stdout())
                    finally:
                        s.stop()

    def test_two_instances_on_one_socket_and_the_first_drained_lose_no_request(self):
        """16 keep-alive clients ask for stored tiles throughout. A kept-alive
        connection closed before any byte of an answer is asked again on a new
        one, as browsers do; any other failure (a refused or reset new
        connection, an answer cut short or wrong) counts."""
        mirror = standin.Mirror()
        mirror.rule(1, delay=1.0, size=30000)
        work = tempfile.TemporaryDirectory(prefix="tileproxy-e2e-")
        rng = random.Random(29)
        tiles = {}
        for i in range(32):
            data = bytes(rng.getrandbits(8) for _ in range(rng.randrange(5000, 40000)))
            put(work.name, "tiles/osm/tiles_v1/12/%d/7.png" % i, data)
            tiles["/wmts/osm?x=%d&y=7&z=12" % i] = data
        paths = sorted(tiles)
        sock = listening_socket()
        port = sock.getsockname()[1]
        env = {DRAIN: "10", "TILEPROXY_MIRROR_HOST": mirror.host}
        servers = []
        stop = threading.Event()
        lock = threading.Lock()
        failures, answered, retried = [], [0], [0]

        def client(k):
            conn, used = None, False
            while not stop.is_set():
                path = paths[(k * 7 + answered[0]) % len(paths)]
                if conn is None:
                    conn, used = http.client.HTTPConnection("127.0.0.1", port, timeout=30), False
                try:
                    status, body, close, _ = ask(conn, path)
                except NoAnswer as e:
                    conn.close()
                    conn = None
                    if used:
                        with lock:
                            retried[0] += 1
                        continue  # asked again on a new connection
                    with lock:
                        failures.append("no answer on a new connection: %r" % (e.__cause__,))
                    continue
                except Exception as e:
                    with lock:
                        failures.append("%s: %r" % (path, e))
                    conn.close()
                    conn = None
                    continue
                used = True
                with lock:
                    answered[0] += 1
                    if status != 200 or body != tiles[path]:
                        failures.append("%s: %d, %d bytes" % (path, status, len(body)))
                if close:
                    conn.close()
                    conn = None
            if conn:
                conn.close()

        def instance():
            s = Server(command=handed_over(sock.fileno()), port=port, cwd=work.name, env=env, wait=False,
                       pass_fds=(sock.fileno(),))
            servers.append(s)
            self.assertTrue(s.wait_stdout("Port:: %d\n" % port), s.stderr())
            return s

        def served(s):
            return s.stdout().count("[TILEPROXY] ")

        clients = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(16)]
        try:
            first = instance()
            # A connection surely the first's (the second is not there yet), for a slow miss at the stop.
            slow = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            self.assertEqual(ask(slow, paths[1])[:2], (200, tiles[paths[1]]))
            for c in clients:
                c.start()
            self.assertTrue(wait_until(lambda: answered[0] >= 200, 10.0), failures)
            second = instance()
            # The second takes new connections too: some probe lands there.
            for _ in range(200):
                if served(second):
                    break
                probe = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                status, body, _, _ = ask(probe, paths[0])
                probe.close()
                self.assertEqual((status, body), (200, tiles[paths[0]]))
            self.assertGreater(served(second), 0, "the second instance never answered")

            before = answered[0]
            miss = "/wmts/ostrel?x=1&y=1&z=9"
            asked = {}
            asking = threading.Thread(target=lambda: asked.update(answer=ask(slow, miss)), daemon=True)
            asking.start()
            mirror.wait_requests(1)
            first.proc.send_signal(signal.SIGTERM)
            time.sleep(0.3)  # what the first had taken in but the slow miss is answered by now
            lines = served(first) - first.stdout().count(miss)
            first.proc.wait(15)
            self.assertEqual(first.proc.returncode, 2)
            # It took no new connection meanwhile: nothing but the slow miss was answered since.
            first.out.join(5)
            self.assertEqual(first.stdout().count(miss), 1)
            self.assertEqual(served(first) - 1, lines)
            drained = answered[0]
            # The clients go on with the second alone.
            self.assertTrue(wait_until(lambda: answered[0] >= drained + 500, 10.0), failures)
            stop.set()
            for c in clients:
                c.join(30)
            self.assertEqual(failures, [])
            # The miss the first instance had in flight was answered whole, not cut off.
            asking.join(10)
            status, body, close, _ = asked["answer"]
            self.assertEqual((status, close), (200, True))
            self.assertTrue(body == standin.tile_bytes(1, 1, 9, 30000))
            self.assertGreater(drained, before)
            sys.stderr.write("\n%d answers, %d asked again after a kept-alive connection closed\n"
                             % (answered[0], retried[0]))
        finally:
            stop.set()
            for s in servers:
                s.stop()
            sock.close()
            work.cleanup()
            mirror.close()
            slow.close()


if __name__ == "__main__":
    unittest.main()
