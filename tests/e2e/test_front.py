"""The request front of the real binary: the request log line on standard
output (format, client address, quoting, local time, colour only on a
terminal, whole lines under concurrency) and the cross-origin fields and
preflight answers on the wire."""

import os
import pty
import re
import select
import subprocess
import threading
import time
import unittest

import harness
from harness import Server, ServerTestCase, header

NOT_FOUND = b"404 page not found"
FOREIGN = "https://map.example"

LINE = re.compile(
    r'^\[TILEPROXY\] (\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d) \| (\d{3}) \| ( *\S+) \| ( *\S*) \| (\S+) +'
    r'("(?:[^"\\]|\\.)*")$')
SPAN = re.compile(r"^(0s|\d+ns|\d+(\.\d{1,3})?µs|\d+(\.\d{1,6})?ms|(\d+h)?(\d+m)?\d+(\.\d{1,9})?s)$")

NORMAL = {
    "Access-Control-Allow-Credentials": "true",
    "Access-Control-Expose-Headers": "Content-Length",
    "Access-Control-Allow-Origin": "*",
}
PREFLIGHT = {
    "Access-Control-Allow-Credentials": "true",
    "Access-Control-Allow-Methods": "GET,POST,PUT,PATCH",
    "Access-Control-Allow-Headers": "Origin",
    "Access-Control-Max-Age": "43200",
    "Access-Control-Allow-Origin": "*",
}


def log_lines(s):
    return [l for l in s.stdout().splitlines() if l.startswith("[TILEPROXY] ")]


def wait_log_lines(s, count, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        lines = log_lines(s)
        if len(lines) >= count:
            return lines
        time.sleep(0.01)
    return log_lines(s)


def parse(line):
    m = LINE.match(line)
    if not m:
        raise AssertionError("malformed log line: %r" % line)
    stamp, status, span, client, method, path = m.groups()
    return {"stamp": stamp, "status": int(status), "span": span, "client": client, "method": method, "path": path}


def cors_fields(headers):
    out = {}
    for k, v in headers:
        if k.lower().startswith("access-control-") or k.lower() == "vary":
            canon = "-".join(p.capitalize() for p in k.split("-"))
            assert canon not in out, "field %s sent twice" % k
            out[canon] = v
    return out


def plant_tile(cwd, data, key="osm", x=1, y=2, z=3):
    path = os.path.join(cwd, "tiles", key, "tiles_v1", str(z), str(x), "%d.png" % y)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class RequestLog(ServerTestCase):
    def one(self, method, path, headers=None):
        before = len(log_lines(self.s))
        status, _, _ = self.s.request(method, path, headers)
        lines = wait_log_lines(self.s, before + 1)
        self.assertEqual(len(lines), before + 1, lines[before:])
        return status, parse(lines[before]), lines[before]

    def test_line_shape_and_fields(self):
        status, e, line = self.one("GET", "/wmts/nokey?x=1&y=%20&z=3")
        self.assertEqual(status, 400)
        self.assertEqual(e["status"], 400)
        self.assertEqual(len(e["span"]), 13, line)
        self.assertRegex(e["span"].strip(), SPAN)
        self.assertEqual(e["client"], "      127.0.0.1")
        self.assertEqual(e["method"], "GET")
        self.assertIn('| GET      "', line)
        # The query exactly as received, after "?".
        self.assertEqual(e["path"], '"/wmts/nokey?x=1&y=%20&z=3"')
        self.assertNotIn("\x1b", self.s.stdout())

    def test_logged_path_is_decoded_and_quoted(self):
        cases = [
            ("/a%20b", '"/a b"'),
            ("/q%22uo%5Cte", r'"/q\"uo\\te"'),
            ("/nl%0Atab%09", r'"/nl\ntab\t"'),
            ("/esc%1B%7F", r'"/esc\x1b\u007f"'),
            ("/ogham%E1%9A%80", r'"/ogham\u1680"'),
            ("/bad%FF", r'"/bad\xff"'),
            ("/caf%C3%A9", '"/café"'),
            ("/nbsp%C2%A0", r'"/nbsp\u00a0"'),
        ]
        for target, want in cases:
            with self.subTest(target=target):
                status, e, _ = self.one("GET", target)
                self.assertEqual(status, 404)
                self.assertEqual(e["path"], want)

    def test_client_address(self):
        cases = [
            ({"X-Forwarded-For": "203.0.113.9, 10.0.0.1"}, "203.0.113.9"),
            ({"X-Forwarded-For": "  198.51.100.20  "}, "198.51.100.20"),
            ({"X-Real-Ip": " 192.0.2.44 "}, "192.0.2.44"),
            ({"X-Forwarded-For": "2001:db8::1", "X-Real-Ip": "192.0.2.44"}, "2001:db8::1"),
            ({"X-Forwarded-For": "", "X-Real-Ip": ""}, "127.0.0.1"),
            # Unicode white space (sent as UTF-8) is trimmed as well.
            ({"X-Forwarded-For": "\u00a01.2.3.4".encode()}, "1.2.3.4"),
            ({"X-Forwarded-For": "\u3000203.0.113.9\u2009, 10.0.0.1".encode()}, "203.0.113.9"),
            ({"X-Forwarded-For": "\u2028\u0085".encode(), "X-Real-Ip": "\u1680192.0.2.44\u205f".encode()}, "192.0.2.44"),
        ]
        for headers, want in cases:
            with self.subTest(headers=headers):
                _, e, _ = self.one("GET", "/nothing", headers)
                self.assertEqual(e["client"].strip(), want)
                self.assertEqual(len(e["client"]), max(15, len(want)))

    def test_every_chain_is_logged_but_redirects_are_not(self):
        for method, path, want in [("OPTIONS", "/wmts/osm", 404), ("DELETE", "/wmts/osm", 404),
                                   ("HEAD", "/wmts/osm", 404), ("PROPFIND", "/", 404)]:
            with self.subTest(method=method):
                status, e, line = self.one(method, path)
                self.assertEqual((status, e["status"], e["method"]), (want, want, method))
                self.assertIn("| %-7s  \"" % method if len(method) <= 7 else "| %s  \"" % method, line)
        _, e, _ = self.one("OPTIONS", "/no/route", {"Origin": FOREIGN})
        self.assertEqual((e["status"], e["method"]), (204, "OPTIONS"))

        before = len(log_lines(self.s))
        status, _, _ = self.s.request("GET", "/wmts/osm/?x=1&y=2&z=3")
        self.assertEqual(status, 301)
        self.s.request("GET", "/nothing")  # a later line proves the redirect's would have come first
        lines = wait_log_lines(self.s, before + 1)
        self.assertEqual(len(lines), before + 1)
        self.assertIn('"/nothing"', lines[-1])

    def test_concurrent_requests_never_mix_lines(self):
        before = len(log_lines(self.s))
        threads, per_thread = 24, 20
        errors = []

        def client(t):
            try:
                for i in range(per_thread):
                    self.s.request("GET", "/c/%d/%d/%s" % (t, i, "x" * (i * 37)),
                                   {"X-Forwarded-For": "10.0.%d.%d" % (t, i)})
            except Exception as exc:  # reported below
                errors.append(exc)

        workers = [threading.Thread(target=client, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(errors, [])
        total = threads * per_thread
        lines = wait_log_lines(self.s, before + total)[before:]
        self.assertEqual(len(lines), total)
        seen = set()
        for line in lines:
            e = parse(line)
            m = re.match(r'^"/c/(\d+)/(\d+)/(x*)"$', e["path"])
            self.assertIsNotNone(m, line)
            t, i = int(m.group(1)), int(m.group(2))
            self.assertEqual(len(m.group(3)), i * 37)
            self.assertEqual(e["client"].strip(), "10.0.%d.%d" % (t, i))
            seen.add((t, i))
        self.assertEqual(len(seen), total)
        # Nothing but whole log lines and the port line on standard output.
        for l in self.s.stdout().splitlines():
            self.assertTrue(l.startswith("Port:: ") or LINE.match(l), repr(l))


class StopAfterBurst(unittest.TestCase):
    """A stop signal right after a burst of answered requests: every one of
    them still has its whole log line on standard output, and the process
    ends with status 2."""

    def test_sigterm_right_after_a_burst_loses_no_line(self):
        import http.client
        import signal
        with Server() as s:
            plant_tile(s.cwd, b"\x89PNG" + bytes(range(256)) * 40)
            threads, per_thread = 16, 150
            errors = []

            def client(t):
                conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
                try:
                    for i in range(per_thread):
                        path = "/wmts/osm?x=1&y=2&z=3&t=%d&i=%d" if i % 3 else "/burst/%d/%d"
                        conn.request("GET", path % (t, i))
                        resp = conn.getresponse()
                        resp.read()
                except Exception as exc:  # reported below
                    errors.append(exc)
                finally:
                    conn.close()

            workers = [threading.Thread(target=client, args=(t,)) for t in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            s.proc.send_signal(signal.SIGTERM)
            self.assertEqual(s.proc.wait(10), 2)
            s.out.join(5)
            self.assertEqual(errors, [])
            lines = log_lines(s)
            self.assertEqual(len(lines), threads * per_thread)
            seen = set()
            for line in lines:
                e = parse(line)
                m = re.match(r'^"/(?:wmts/osm\?x=1&y=2&z=3&t=(\d+)&i=(\d+)|burst/(\d+)/(\d+))"$', e["path"])
                self.assertIsNotNone(m, line)
                g = [x for x in m.groups() if x is not None]
                seen.add((int(g[0]), int(g[1])))
            self.assertEqual(len(seen), threads * per_thread)


class LocalTime(unittest.TestCase):
    def test_time_stamp_is_local_time(self):
        stamps = {}
        for tz in ("UTC0", "JST-9"):
            with Server(env={"TZ": tz}) as s:
                s.request("GET", "/nothing")
                lines = wait_log_lines(s, 1)
                stamps[tz] = time.strptime(parse(lines[0])["stamp"], "%Y/%m/%d - %H:%M:%S")
        utc = time.mktime(stamps["UTC0"])
        jst = time.mktime(stamps["JST-9"])
        self.assertAlmostEqual(jst - utc, 9 * 3600, delta=60)
        self.assertAlmostEqual(utc, time.mktime(time.gmtime()), delta=120)


class Colour(unittest.TestCase):
    """Colour codes appear only when standard output is a terminal and TERM is not dumb."""

    def run_on_terminal(self, term):
        master, slave = pty.openpty()
        env = dict(os.environ, TILEPROXY_MODE="release", TERM=term)
        with harness.tempfile.TemporaryDirectory() as cwd:
            proc, port = harness.start_listening(lambda port: subprocess.Popen(
                [harness.BIN, "-port", str(port)], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                stdout=slave, stderr=subprocess.PIPE))
            os.close(slave)
            try:
                s = Server.__new__(Server)
                s.port, s.proc = port, proc
                s.request("GET", "/nothing")
                s.request("PATCH", "/wmts/osm", {"Origin": FOREIGN})
                out = b""
                deadline = time.time() + 5
                while out.count(b"[TILEPROXY] ") < 2 and time.time() < deadline:
                    ready, _, _ = select.select([master], [], [], 0.1)
                    if ready:
                        out += os.read(master, 65536)
                return out.decode()
            finally:
                proc.kill()
                proc.wait()
                proc.stderr.close()
                os.close(master)

    def test_colour_on_a_terminal(self):
        out = self.run_on_terminal("xterm-256color")
        self.assertIn("|\x1b[90;43m 404 \x1b[0m|", out)
        self.assertIn("|\x1b[97;44m GET     \x1b[0m \"/nothing\"", out)
        self.assertIn("|\x1b[97;42m PATCH   \x1b[0m \"/wmts/osm\"", out)

    def test_no_colour_with_a_dumb_terminal(self):
        out = self.run_on_terminal("dumb")
        self.assertIn('"/nothing"', out)
        self.assertNotIn("\x1b", out)


class CrossOrigin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server()
        plant_tile(cls.s.cwd, b"\x89PNG\r\n\x1a\n" + b"t" * 1200)
        os.makedirs(os.path.join(cls.s.cwd, "tiles", "tilesterrain"))
        with open(os.path.join(cls.s.cwd, "tiles", "tilesterrain", "layer.json"), "w") as f:
            f.write("{}")

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_origins_against_the_field_sets(self):
        host = "127.0.0.1:%d" % self.s.port
        cases = [
            (None, {}),
            ("", {}),
            ("http://" + host, {}),
            ("https://" + host, {}),
            ("HTTP://" + host, NORMAL),
            ("http://localhost:%d" % self.s.port, NORMAL),
            ("http://127.0.0.1", NORMAL),
            ("null", NORMAL),
            (FOREIGN, NORMAL),
        ]
        targets = [("/wmts/osm?x=1&y=2&z=3", 200), ("/wmts/nokey?x=1&y=2&z=3", 400),
                   ("/terrain/tilesterrain/layer.json", 200), ("/terrain/tilesterrain/missing", 404),
                   ("/nothing", 404)]
        for origin, want in cases:
            for target, status in targets:
                with self.subTest(origin=origin, target=target):
                    got, headers, _ = self.s.request("GET", target, {"Origin": origin})
                    self.assertEqual(got, status)
                    self.assertEqual(cors_fields(headers), want)

    def test_foreign_options_is_a_preflight_on_every_path(self):
        for target in ("/wmts/osm", "/wmts/osm?x=1&y=2&z=3", "/terrain/tilesterrain/layer.json", "/", "/no/route"):
            with self.subTest(target=target):
                status, headers, body = self.s.request(
                    "OPTIONS", target, {"Origin": FOREIGN, "Access-Control-Request-Method": "DELETE",
                                        "Access-Control-Request-Headers": "x-anything"})
                self.assertEqual((status, body), (204, b""))
                self.assertEqual(cors_fields(headers), PREFLIGHT)
                self.assertIsNone(header(headers, "Content-Length"))

    def test_options_without_a_foreign_origin_is_not_found(self):
        for origin in (None, "", "http://127.0.0.1:%d" % self.s.port):
            with self.subTest(origin=origin):
                status, headers, body = self.s.request("OPTIONS", "/wmts/osm", {"Origin": origin})
                self.assertEqual((status, body), (404, NOT_FOUND))
                self.assertEqual(cors_fields(headers), {})

    def test_other_methods_get_not_found_with_the_normal_set(self):
        for method in ("POST", "PUT", "PATCH", "DELETE"):
            with self.subTest(method=method):
                status, headers, body = self.s.request(method, "/wmts/osm", {"Origin": FOREIGN}, body=b"{}")
                self.assertEqual((status, body), (404, NOT_FOUND))
                self.assertEqual(header(headers, "Content-Type"), "text/plain")
                self.assertEqual(cors_fields(headers), NORMAL)

    def test_redirect_carries_no_cross_origin_fields(self):
        status, headers, _ = self.s.request("GET", "/wmts/osm/?x=1&y=2&z=3", {"Origin": FOREIGN})
        self.assertEqual(status, 301)
        self.assertEqual(header(headers, "Location"), "/wmts/osm?x=1&y=2&z=3")
        self.assertEqual(cors_fields(headers), {})


if __name__ == "__main__":
    unittest.main()
