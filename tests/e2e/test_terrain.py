"""The terrain route seen from outside: files served byte for byte from
./tiles/tilesterrain with their type, validators and ranges; conditional
requests; multipart range answers; directory and slash redirects; empty
listings; and request paths that try to leave the directory."""

import email.utils
import gzip
import http.client
import os
import re
import socket
import sys
import tempfile
import time
import unittest

from harness import Server, header

PREFIX = "/terrain/tilesterrain"
T = 1700000000  # the fixture's modification time
LM = email.utils.formatdate(T, usegmt=True)
BEFORE = email.utils.formatdate(T - 1, usegmt=True)
AFTER = email.utils.formatdate(T + 1, usegmt=True)
DIGITS = b"0123456789abcdefghijklmnopqrstuvwxyz"
TILE = gzip.compress(b"\x00\x01" * 300, mtime=0)
BIG = bytes(range(256)) * (5 * 4096 + 3)  # a little over 5 MiB
FUTURE = int(time.time()) + 365 * 86400  # a modification time a year ahead


def build_tree(base):
    root = os.path.join(base, "tiles", "tilesterrain")

    def put(rel, data, mtime=T):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime, mtime))

    put("0/0/0.terrain", TILE)
    put("layer.json", b'{"tilejson": "2.1.0", "format": "quantized-mesh-1.0"}')
    put("digits.txt", DIGITS)
    put("empty.terrain", b"")
    put("big.bin", BIG)
    put("future.txt", DIGITS, FUTURE)
    put("site/index.html", b"<!doctype html><p>terrain</p>")
    for d in ("0/0", "0", "site", ""):
        os.utime(os.path.join(root, d), (T, T))
    # Outside the served directory: nothing may reach these.
    with open(os.path.join(base, "secret.txt"), "wb") as f:
        f.write(b"secret")
    with open(os.path.join(base, "tiles", "secret.txt"), "wb") as f:
        f.write(b"secret")
    return root


class TerrainRoute(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tileproxy-terrain-")
        cls.root = build_tree(cls.tmp.name)
        cls.server = Server(cwd=cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def get(self, path, headers=None, method="GET"):
        return self.server.request(method, PREFIX + path, headers)

    def test_gzip_tile_byte_for_byte(self):
        status, headers, body = self.get("/0/0/0.terrain")
        self.assertEqual(status, 200)
        self.assertEqual(body, TILE)
        self.assertEqual(header(headers, "Content-Type"), "application/x-gzip")
        self.assertEqual(header(headers, "Content-Length"), str(len(TILE)))
        self.assertEqual(header(headers, "Accept-Ranges"), "bytes")
        self.assertEqual(header(headers, "Last-Modified"), LM)
        self.assertIsNone(header(headers, "Content-Encoding"))

    def test_head_has_the_same_head_and_no_body(self):
        cases = [
            ("/0/0/0.terrain", {}), ("/layer.json", {}), ("/site/", {}), ("/", {}), ("/future.txt", {}),
            ("/digits.txt", {"Range": "bytes=0-9"}), ("/digits.txt", {"Range": "bytes=-3"}),
            ("/digits.txt", {"Range": "bytes=0-5,3-8"}), ("/digits.txt", {"Range": "bytes=100-"}),
            ("/digits.txt", {"Range": "bytes=0-9", "If-Range": BEFORE}),
        ]
        # Each multipart answer draws a boundary of its own.
        boundary = re.compile(r"boundary=\S+")
        strip = lambda hs: sorted((k, boundary.sub("boundary=*", v)) for k, v in hs if k != "Date")
        for path, headers in cases:
            with self.subTest(path=path, headers=headers):
                g_status, g_headers, g_body = self.get(path, headers)
                h_status, h_headers, h_body = self.get(path, headers, method="HEAD")
                self.assertEqual(h_status, g_status)
                self.assertEqual(h_body, b"")
                self.assertEqual(strip(h_headers), strip(g_headers))
                self.assertEqual(header(h_headers, "Content-Length"), str(len(g_body)))

    def test_types(self):
        cases = [
            ("/layer.json", "application/json"),
            ("/digits.txt", "text/plain; charset=utf-8"),
            ("/empty.terrain", "text/plain; charset=utf-8"),
            ("/big.bin", "application/octet-stream"),
            ("/site/", "text/html; charset=utf-8"),
        ]
        for path, ctype in cases:
            with self.subTest(path=path):
                status, headers, _ = self.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "Content-Type"), ctype)

    def test_missing_paths_are_empty_404s(self):
        for method in ("GET", "HEAD"):
            for path in ("/nope.terrain", "/0/0/nope", "/0/0/0.terrain/x", "/site/missing/"):
                with self.subTest(method=method, path=path):
                    status, headers, body = self.get(path, method=method)
                    self.assertEqual(status, 404)
                    self.assertEqual(body, b"")
                    self.assertEqual(header(headers, "Content-Length"), "0")
                    self.assertIsNone(header(headers, "Content-Type"))

    def test_directories(self):
        status, headers, body = self.get("/")
        self.assertEqual((status, body), (404, b"<pre>\n</pre>\n"))
        self.assertEqual(header(headers, "Content-Type"), "text/html; charset=utf-8")
        status, headers, body = self.get("/0/0/")
        self.assertEqual((status, body), (404, b"<pre>\n</pre>\n"))
        status, headers, body = self.get("/site/")
        self.assertEqual((status, body), (200, b"<!doctype html><p>terrain</p>"))

    def test_redirects(self):
        cases = [
            ("/0", "0/"),
            ("/0/0", "0/"),
            ("/0?a=1&b=%2F", "0/?a=1&b=%2F"),
            ("/digits.txt/", "../digits.txt"),
            ("/0/0/0.terrain/?v=2", "../0.terrain?v=2"),
            ("/site/index.html", "./"),
            ("/site/index.html?x", "./?x"),
        ]
        for path, location in cases:
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 301)
                self.assertEqual(header(headers, "Location"), location)
                self.assertEqual(body, b"")
        # The router's own redirect for the bare prefix.
        status, headers, _ = self.server.request("GET", PREFIX)
        self.assertEqual((status, header(headers, "Location")), (301, PREFIX + "/"))
        status, headers, _ = self.server.request("HEAD", PREFIX)
        self.assertEqual((status, header(headers, "Location")), (307, PREFIX + "/"))

    def test_other_methods_are_not_routed(self):
        for method in ("POST", "PUT", "DELETE"):
            with self.subTest(method=method):
                status, headers, body = self.server.request(method, PREFIX + "/digits.txt", body=b"x")
                self.assertEqual((status, body), (404, b"404 page not found"))
                self.assertEqual(header(headers, "Content-Type"), "text/plain")

    def test_conditional_requests(self):
        cases = [
            ({"If-Modified-Since": LM}, 304),
            ({"If-Modified-Since": AFTER}, 304),
            ({"If-Modified-Since": BEFORE}, 200),
            ({"If-None-Match": "*"}, 304),
            ({"If-None-Match": '"x"', "If-Modified-Since": LM}, 200),
            ({"If-Match": "*"}, 200),
            ({"If-Match": '"x"'}, 412),
            ({"If-Unmodified-Since": BEFORE}, 412),
            ({"If-Unmodified-Since": LM}, 200),
            ({"If-Match": "*", "If-Unmodified-Since": BEFORE}, 200),
        ]
        for headers, want in cases:
            with self.subTest(headers=headers):
                status, got, body = self.get("/0/0/0.terrain", headers)
                self.assertEqual(status, want)
                if want == 200:
                    self.assertEqual(body, TILE)
                else:
                    self.assertEqual(body, b"")
                    self.assertIsNone(header(got, "Content-Type"))
                if want == 304:
                    self.assertIsNone(header(got, "Content-Length"))

    def test_browser_revalidation(self):
        # A client that sends back the Last-Modified it got, also for a file
        # whose modification time lies in the future.
        self.assertEqual(header(self.get("/future.txt")[1], "Last-Modified"),
                         email.utils.formatdate(FUTURE, usegmt=True))
        for path in ("/layer.json", "/future.txt"):
            _, headers, whole = self.get(path)
            lm = header(headers, "Last-Modified")
            cases = [
                ({"If-Modified-Since": lm}, 304, b""),
                ({"If-Unmodified-Since": lm}, 200, whole),
                ({"Range": "bytes=0-1", "If-Range": lm}, 206, whole[:2]),
            ]
            for sent, want, body in cases:
                with self.subTest(path=path, sent=sent):
                    status, _, got = self.get(path, sent)
                    self.assertEqual((status, got), (want, body))

    def test_ranges(self):
        status, headers, body = self.get("/digits.txt", {"Range": "bytes=0-9"})
        self.assertEqual((status, body), (206, DIGITS[:10]))
        self.assertEqual(header(headers, "Content-Range"), "bytes 0-9/%d" % len(DIGITS))
        self.assertEqual(header(headers, "Content-Length"), "10")

        status, headers, body = self.get("/digits.txt", {"Range": "bytes=-4"})
        self.assertEqual((status, body), (206, DIGITS[-4:]))

        status, headers, body = self.get("/digits.txt", {"Range": "bytes=100-"})
        self.assertEqual((status, body), (416, b"invalid range: failed to overlap\n"))
        self.assertEqual(header(headers, "Content-Range"), "bytes */%d" % len(DIGITS))
        self.assertEqual(header(headers, "X-Content-Type-Options"), "nosniff")
        self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")

        status, headers, body = self.get("/digits.txt", {"Range": "bytes=x-y"})
        self.assertEqual((status, body), (416, b"invalid range\n"))

        # Only ranges adding up to more than the file are answered whole.
        status, _, body = self.get("/digits.txt", {"Range": "bytes=0-30,3-9"})
        self.assertEqual((status, body), (200, DIGITS))

        status, _, body = self.get("/big.bin", {"Range": "bytes=1000000-3999999"})
        self.assertEqual((status, body), (206, BIG[1000000:4000000]))

    def test_if_range(self):
        status, _, body = self.get("/digits.txt", {"Range": "bytes=0-9", "If-Range": LM})
        self.assertEqual((status, body), (206, DIGITS[:10]))
        for validator in (BEFORE, AFTER, '"etag"'):
            with self.subTest(validator=validator):
                status, _, body = self.get("/digits.txt", {"Range": "bytes=0-9", "If-Range": validator})
                self.assertEqual((status, body), (200, DIGITS))

    def test_multipart_ranges(self):
        size = len(TILE)
        cases = [
            ("bytes=0-3, 10-19,-5", [(0, 3), (10, 19), (size - 5, size - 1)]),
            # Overlapping ranges within the file's size: 206, each part as asked.
            ("bytes=0-5,3-8", [(0, 5), (3, 8)]),
            ("bytes=0-0,0-0", [(0, 0), (0, 0)]),
        ]
        for ranges, want in cases:
            with self.subTest(range=ranges):
                status, headers, body = self.get("/0/0/0.terrain", {"Range": ranges})
                self.assertEqual(status, 206)
                m = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", header(headers, "Content-Type"))
                self.assertIsNotNone(m, header(headers, "Content-Type"))
                self.assertEqual(header(headers, "Content-Length"), str(len(body)))
                self.assertIsNone(header(headers, "Content-Range"))
                delim = b"--" + m.group(1).encode()
                self.assertTrue(body.startswith(delim + b"\r\n"))
                self.assertTrue(body.endswith(b"\r\n" + delim + b"--\r\n"))
                chunks = body[len(delim) + 2:-(len(delim) + 6)].split(b"\r\n" + delim + b"\r\n")
                self.assertEqual(len(chunks), len(want))
                for chunk, (first, last) in zip(chunks, want):
                    head, _, data = chunk.partition(b"\r\n\r\n")
                    fields = dict(line.split(": ", 1) for line in head.decode().split("\r\n"))
                    self.assertEqual(fields, {"Content-Type": "application/x-gzip",
                                              "Content-Range": "bytes %d-%d/%d" % (first, last, size)})
                    self.assertEqual(data, TILE[first:last + 1])

    def test_empty_file(self):
        status, headers, body = self.get("/empty.terrain")
        self.assertEqual((status, body, header(headers, "Content-Length")), (200, b"", "0"))
        status, headers, _ = self.get("/empty.terrain", {"Range": "bytes=0-"})
        self.assertEqual((status, header(headers, "Content-Range")), (416, "bytes */0"))

    def test_traversal_stays_inside(self):
        paths = [
            "/../secret.txt", "/../../secret.txt", "/0/../../secret.txt", "/0/0/../../../../secret.txt",
            "/%2e%2e/secret.txt", "/%2E%2E/%2e%2e/secret.txt", "/..%2fsecret.txt", "/..%2F..%2Fsecret.txt",
            "/%252e%252e/secret.txt", "//../secret.txt", "/.%2e/.%2e/secret.txt", "/digits.txt%00",
            "/%00", "/" + "a" * 300, "/" + "0/" * 3000, "/..\\..\\secret.txt",
        ]
        for path in paths:
            with self.subTest(path=path[:60]):
                status, _, body = self.get(path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"secret", body)
        # ".." that resolves inside the directory still finds the file.
        status, _, body = self.get("/0/../digits.txt")
        self.assertEqual((status, body), (200, DIGITS))

    def test_keep_alive_framing(self):
        # Streamed bodies, bodiless answers and redirects back to back on one connection.
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            sequence = [
                ("GET", "/big.bin", {}, 200, BIG),
                ("HEAD", "/big.bin", {}, 200, b""),
                ("GET", "/digits.txt", {"If-Modified-Since": LM}, 304, b""),
                ("GET", "/digits.txt", {"Range": "bytes=1-2,5-6"}, 206, None),
                ("GET", "/0", {}, 301, b""),
                ("GET", "/nope", {}, 404, b""),
                ("GET", "/digits.txt", {"Range": "bytes=2-4"}, 206, DIGITS[2:5]),
            ]
            for method, path, headers, status, want in sequence:
                conn.request(method, PREFIX + path, headers=headers)
                resp = conn.getresponse()
                body = resp.read()
                self.assertEqual(resp.status, status, path)
                if want is not None:
                    self.assertEqual(body, want, path)
        finally:
            conn.close()


class MissingDirectory(unittest.TestCase):
    def test_start_up_succeeds_and_everything_is_404(self):
        with Server() as server:
            for method in ("GET", "HEAD"):
                for path in ("/", "/0/0/0.terrain", "/index.html", "/0"):
                    with self.subTest(method=method, path=path):
                        status, _, body = server.request(method, PREFIX + path)
                        self.assertEqual((status, body), (404, b""))


class RouteLines(unittest.TestCase):
    def test_debug_mode_lists_get_and_head(self):
        with Server(mode="debug") as server:
            self.assertTrue(server.wait_stdout("Listening and serving HTTP on"))
            out = server.stdout()
            tile = re.search(r"GET    /wmts/:provider\s+--> \S+ \((\d+) handlers\)", out)
            self.assertIsNotNone(tile, out)
            for method in ("GET   ", "HEAD  "):
                line = "%s /terrain/tilesterrain/*filepath --> tileproxy::http::FileServer (%s handlers)" % (
                    method, tile.group(1))
                self.assertIn(line, out)
            self.assertLess(out.index("/wmts/:provider"), out.index("GET    /terrain/tilesterrain"))
            self.assertLess(out.index("GET    /terrain/tilesterrain"), out.index("HEAD   /terrain/tilesterrain"))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
