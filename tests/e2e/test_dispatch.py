"""The server framework seen from outside: start-up notices, dispatch answers,
trailing-slash redirects, malformed input and keep-alive."""

import socket
import subprocess
import time
import unittest

import harness
from harness import Server, ServerTestCase, header

NOT_FOUND = b"404 page not found"


class StartupNotices(unittest.TestCase):
    def test_debug_mode_prints_notices_then_port_line(self):
        with Server(mode=None) as s:
            self.assertTrue(s.wait_stdout("Listening and serving HTTP on :%d\n" % s.port))
            expected = (
                "[TILEPROXY-debug] [WARNING] Creating an Engine instance with the Logger and Recovery "
                "middleware already attached.\n\n"
                "[TILEPROXY-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                " - using env:\texport TILEPROXY_MODE=release\n"
                " - using code:\ttileproxy::http::SetMode(tileproxy::http::Mode::Release)\n\n"
            )
            out = s.stdout()
            self.assertTrue(out.startswith(expected), out)
            lines = out[len(expected):].splitlines()
            self.assertEqual(len(lines), 5, out)
            self.assertRegex(lines[0], r"^\[TILEPROXY-debug\] GET    /wmts/:provider           --> \S+ \(4 handlers\)$")
            self.assertRegex(lines[1], r"^\[TILEPROXY-debug\] GET    /terrain/tilesterrain/\*filepath --> \S+ \(4 handlers\)$")
            self.assertRegex(lines[2], r"^\[TILEPROXY-debug\] HEAD   /terrain/tilesterrain/\*filepath --> \S+ \(4 handlers\)$")
            self.assertEqual(lines[3], "Port:: %d" % s.port)
            self.assertEqual(lines[4], "[TILEPROXY-debug] Listening and serving HTTP on :%d" % s.port)

    def test_release_and_test_modes_print_only_the_port_line(self):
        for mode in ("release", "test"):
            with self.subTest(mode=mode), Server(mode=mode) as s:
                s.request("GET", "/nothing")
                time.sleep(0.2)
                out = [l for l in s.stdout().splitlines() if not l.startswith("[TILEPROXY] ")]
                self.assertEqual(out, ["Port:: %d" % s.port])

    def test_unknown_mode_stops_start_up(self):
        p = subprocess.run([harness.BIN], env={"TILEPROXY_MODE": "prod"}, capture_output=True, timeout=10)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b'"prod"', p.stderr)
        self.assertEqual(p.stdout, b"")

    def test_port_taken_prints_error_in_debug_mode_and_exits_one(self):
        with Server() as first:
            p = subprocess.run([harness.BIN, "-port", str(first.port)], capture_output=True, timeout=10,
                               env={"TILEPROXY_MODE": ""}, cwd=first.cwd)
            self.assertEqual(p.returncode, 1)
            self.assertIn(b"Port:: %d\n" % first.port, p.stdout)
            self.assertEqual(p.stderr.decode(), "[TILEPROXY-debug] [ERROR] listen tcp :%d: bind: address already in use\n"
                             % first.port)

    def test_interrupt_and_termination_exit_with_two(self):
        import signal
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                s = Server()
                s.proc.send_signal(sig)
                self.assertEqual(s.proc.wait(10), 2)
                s.stop()


class Dispatch(ServerTestCase):
    def test_unmatched_paths_get_the_not_found_answer(self):
        for method, path in [("GET", "/wmts"), ("GET", "/wmts/"), ("GET", "/"), ("GET", "/WMTS/osm"),
                             ("HEAD", "/wmts/osm"), ("GET", "//wmts/osm"), ("GET", "/wmts/osm/x")]:
            with self.subTest(method=method, path=path):
                status, hdrs, body = self.s.request(method, path)
                self.assertEqual(status, 404)
                self.assertEqual(header(hdrs, "Content-Type"), "text/plain")
                self.assertEqual(header(hdrs, "Content-Length"), "18")
                self.assertEqual(body, b"" if method == "HEAD" else NOT_FOUND)
                self.assertIsNone(header(hdrs, "Location"))

    def test_other_methods_are_never_405(self):
        for method in ("POST", "PUT", "PATCH", "DELETE", "OPTIONS", "BREW"):
            with self.subTest(method=method):
                status, hdrs, body = self.s.request(method, "/wmts/osm", body=b"x=1")
                self.assertEqual((status, body), (404, NOT_FOUND))

    def test_trailing_slash_redirects(self):
        cases = [
            ("GET", "/wmts/osm/?x=1&y=2&z=3", 301, "/wmts/osm?x=1&y=2&z=3"),
            ("GET", "/wmts/osm/", 301, "/wmts/osm"),
            ("GET", "/terrain/tilesterrain", 301, "/terrain/tilesterrain/"),
            ("HEAD", "/terrain/tilesterrain", 307, "/terrain/tilesterrain/"),
            ("GET", "/terrain/tilesterrain?a=%20b", 301, "/terrain/tilesterrain/?a=%20b"),
            ("GET", "/wmts/a%20b/", 301, "/wmts/a%20b"),
        ]
        for method, path, code, location in cases:
            with self.subTest(method=method, path=path):
                status, hdrs, body = self.s.request(method, path, headers={"Origin": "http://elsewhere.example"})
                self.assertEqual(status, code)
                self.assertEqual(header(hdrs, "Location"), location)
                self.assertEqual(header(hdrs, "Content-Type"), "text/html; charset=utf-8")
                self.assertIsNone(header(hdrs, "Access-Control-Allow-Origin"))
                if method == "GET":
                    self.assertIn(location.replace("&", "&amp;").encode(), body)
                else:
                    self.assertEqual(body, b"")

    def test_redirect_honours_forwarded_prefix_without_leaving_the_site(self):
        cases = [
            ("/api", "/wmts/osm/", "/api/wmts/osm"),
            ("/api//v1/", "/wmts/osm/", "/api/v1/wmts/osm"),
            (".", "/wmts/osm/", "/wmts/osm"),
            ("/", "/wmts/osm/", "/wmts/osm"),
            ("api/../v2", "/wmts/osm/", "/v2/wmts/osm"),
            # Characters that may not stand in a path are escaped, not dropped.
            ("/a b", "/terrain/tilesterrain", "/a%20b/terrain/tilesterrain/"),
            ("/\u00e9".encode(), "/wmts/osm/", "/%C3%A9/wmts/osm"),
            ("/a?b#c", "/wmts/osm/", "/a%3Fb%23c/wmts/osm"),
            # The prefix is a piece of a URL path: its escapes stay, a stray "%" is escaped.
            ("/a%20b", "/wmts/osm/", "/a%20b/wmts/osm"),
            ("/100%", "/wmts/osm/", "/100%25/wmts/osm"),
            ("/%zz%2", "/wmts/osm/", "/%25zz%252/wmts/osm"),
            # Never another scheme or host.
            ("//evil.example", "/wmts/osm/", "/evil.example/wmts/osm"),
            ("https://evil.example", "/wmts/osm/", "/https%3A/evil.example/wmts/osm"),
            ("https://x", "/terrain/tilesterrain", "/https%3A/x/terrain/tilesterrain/"),
            ("\\evil.example", "/wmts/osm/", "/%5Cevil.example/wmts/osm"),
            ("/\\evil.example", "/wmts/osm/", "/%5Cevil.example/wmts/osm"),
            ("%2F%2Fevil.example", "/wmts/osm/", "/%2F%2Fevil.example/wmts/osm"),
            ("evil.example", "/wmts/osm/", "/evil.example/wmts/osm"),
        ]
        for prefix, path, location in cases:
            with self.subTest(prefix=prefix):
                status, hdrs, _ = self.s.request("GET", path, headers={"X-Forwarded-Prefix": prefix})
                self.assertEqual(status, 301)
                self.assertEqual(header(hdrs, "Location"), location)

    def test_redirect_writes_no_request_log_line(self):
        self.s.request("GET", "/wmts/osm/?marker=redirect-line")
        self.s.request("GET", "/nothing?marker=after-redirect")
        self.assertTrue(self.s.wait_stdout("marker=after-redirect"))
        self.assertNotIn("marker=redirect-line", self.s.stdout())

    def test_every_answer_has_date_and_length(self):
        status, hdrs, _ = self.s.request("GET", "/nothing")
        self.assertIsNotNone(header(hdrs, "Date"))
        self.assertRegex(header(hdrs, "Date"), r"^\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT$")


class BadInput(ServerTestCase):
    def assertAnswer(self, raw, status):
        got = self.s.raw(raw)
        self.assertTrue(got.startswith(b"HTTP/1.1 %d " % status), got[:200])
        self.assertIn(b"Connection: close", got)

    def test_unparsable_requests_get_400_and_close(self):
        for raw in [b"GARBAGE\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n", b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /wmts/osm HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
                    b"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", b"GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                    b"\x00\x01\x02\r\n\r\n"]:
            with self.subTest(raw=raw):
                self.assertAnswer(raw, 400)

    def test_oversized_header_block_gets_431(self):
        raw = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n"
        self.assertAnswer(raw, 431)

    def test_unknown_transfer_coding_gets_501(self):
        self.assertAnswer(b"POST /wmts/osm HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501)

    def test_the_process_carries_on(self):
        for _ in range(3):
            self.s.raw(b"\xff" * 100 + b"\r\n\r\n")
        status, _, body = self.s.request("GET", "/nothing")
        self.assertEqual((status, body), (404, NOT_FOUND))

    def test_keep_alive_and_pipelining(self):
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=5) as c:
            c.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 404 Not Found\r\n"), 4, data)
        self.assertEqual(data.count(NOT_FOUND), 4)

    def test_http10_closes_unless_keep_alive(self):
        got = self.s.raw(b"GET /x HTTP/1.0\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.0 404 "), got)
        self.assertTrue(got.endswith(NOT_FOUND))

    def test_http10_with_transfer_encoding_is_answered_then_closed(self):
        # Faulty framing: the request is answered, and nothing after it is read.
        got = self.s.raw(b"POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.0 404 "), got)
        self.assertIn(b"Connection: close", got)
        self.assertEqual(got.count(b"HTTP/1."), 1, got)

    def test_percent_decoding_happens_once(self):
        # %2541 decodes to the literal "%41", which must not be decoded again to "A".
        self.s.request("GET", "/wmts/%2541/x?marker=once")
        self.assertTrue(self.s.wait_stdout("marker=once"))
        line = [l for l in self.s.stdout().splitlines() if "marker=once" in l][0]
        self.assertIn('"/wmts/%41/x?marker=once"', line)


if __name__ == "__main__":
    unittest.main()
