"""The tile route end to end against stand-in upstreams in private network and
mount namespaces: store hits, every upstream outcome with its status, body and
console lines, the server rotation, token masking, header profiles on the wire,
proxies, settings and concurrent misses."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import os
import re
import socket
import threading
import time
import unittest

import standin
from harness import Server, header
from standin import tile_bytes

TOKEN = "0123456789abcdef0123456789abcdef"
PNG = b"\x89PNG\r\n\x1a\n"

net = None


def setUpModule():
    global net
    if SKIP:
        raise unittest.SkipTest(SKIP)
    net = standin.Network()


def tearDownModule():
    if net:
        net.close()


def start(env=None, **kw):
    full = net.env(TILEPROXY_TIANDITU_TOKEN=TOKEN)
    full.update(env or {})
    return Server(env=full, **kw)


def store_path(cwd, key, x, y, z):
    return os.path.join(cwd, "tiles", key, "tiles_v1", str(z), str(x), "%d.png" % y)


def plant(cwd, key, x, y, z, data):
    path = store_path(cwd, key, x, y, z)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def fetch(s, key, x, y, z):
    return s.request("GET", "/wmts/%s?x=%d&y=%d&z=%d" % (key, x, y, z))


def settle(s, quiet=0.1, timeout=5.0):
    """Waits until the server's output has stopped growing for a moment: its
    lines are written before the answer goes out, but the pipes are read by
    threads of their own. First, until every answer read has its request log
    line: a request's other standard-output lines come before its own, so
    once that is there they are too, however late a busy machine lets the
    console's writer run."""
    deadline = time.time() + timeout
    while time.time() < deadline and \
            sum(1 for l in s.stdout().splitlines() if l.startswith("[TILEPROXY] ")) < s.answered:
        time.sleep(0.01)
    last, since = None, time.time()
    while time.time() < deadline:
        now = (len(s.out.data), len(s.err.data))
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet:
            return
        time.sleep(0.01)


def out_of(s):
    settle(s)
    return s.stdout()


def err_of(s):
    settle(s)
    return s.stderr()


def console_lines(s):
    """Stdout lines of the tile flow (the request log and port line left out)."""
    return [l for l in out_of(s).splitlines() if not l.startswith("[TILEPROXY") and not l.startswith("Port::")]


def new_requests(before):
    return net.tiles.requests()[before:]


class Base(unittest.TestCase):
    def setUp(self):
        self.s = start()
        self.mark = len(net.tiles.requests())

    def tearDown(self):
        self.s.stop()

    def upstream(self):
        return new_requests(self.mark)


class BeforeUpstream(Base):
    def test_unknown_keys_answer_400_without_store_or_console(self):
        for key in ("OSM", "Osm", "osm1", "osm_", "googl", "google_EN", "tiandituX", "tilesterrain", "ostrel2"):
            plant(self.s.cwd, key, 1, 1, 1, PNG + b"x" * 2000)
        for key in ("OSM", "Osm", "osm1", "osm_", "googl", "google_EN", "tiandituX", "tilesterrain", "ostrel2",
                    "%2E%2E", "..", "osm%20"):
            with self.subTest(key=key):
                status, _, body = self.s.request("GET", "/wmts/%s?x=1&y=1&z=1" % key)
                self.assertEqual((status, body), (400, b""))
        self.assertEqual(console_lines(self.s), [])
        self.assertEqual(err_of(self.s), "")
        self.assertEqual(self.upstream(), [])

    def test_tianditu_depth_limit_comes_before_the_store(self):
        for key in ("tianditu", "tianditu_c", "tianditu_v"):
            plant(self.s.cwd, key, 2, 3, 19, PNG + b"deep" * 500)
            plant(self.s.cwd, key, 2, 3, 18, PNG + b"ok" * 600)
            with self.subTest(key=key):
                self.assertEqual(fetch(self.s, key, 2, 3, 19)[0], 404)
                self.assertEqual(fetch(self.s, key, 2, 3, 20)[0], 404)
                status, _, body = fetch(self.s, key, 2, 3, 18)
                self.assertEqual((status, body), (200, PNG + b"ok" * 600))
        self.assertEqual(self.upstream(), [])
        self.assertEqual(console_lines(self.s), [])

    def test_store_hit_headers_and_bytes(self):
        data = b"GIF89a" + bytes(range(256)) * 9  # not a PNG: the type is fixed anyway
        plant(self.s.cwd, "osm", 4, 5, 3, data)
        plant(self.s.cwd, "google", -1, -2, 3, data[:1500])
        status, headers, body = fetch(self.s, "osm", 4, 5, 3)
        self.assertEqual(status, 200)
        self.assertEqual(body, data)
        self.assertEqual(header(headers, "Content-Type"), "image/png")
        self.assertEqual(header(headers, "Content-Length"), str(len(data)))
        status, _, body = fetch(self.s, "google", -1, -2, 3)
        self.assertEqual((status, body), (200, data[:1500]))
        self.assertEqual(self.upstream(), [])
        self.assertEqual(console_lines(self.s), [])
        # A store hit leaves the counter alone: the first fetch still uses server a.
        fetch(self.s, "osm", 4, 6, 3)
        self.assertEqual(self.upstream()[0].host(), "a.tile.openstreetmap.org")

    def test_anything_but_a_regular_file_in_a_tiles_place_is_a_miss(self):
        # A FIFO would block a reader for ever; a directory or a socket can't be
        # a tile either. Each is fetched like a missing tile; the FIFO and the
        # socket are then replaced by it, the directory stays in place.
        fifo = store_path(self.s.cwd, "osm", 3, 4, 5)
        os.makedirs(os.path.dirname(fifo), exist_ok=True)
        os.mkfifo(fifo)
        directory = store_path(self.s.cwd, "osm", 3, 6, 5)
        os.makedirs(directory)
        sock_path = store_path(self.s.cwd, "osm", 3, 7, 5)
        unix = socket.socket(socket.AF_UNIX)
        unix.bind(sock_path)
        self.addCleanup(unix.close)
        results = []

        def get(y):
            results.append((y, fetch(self.s, "osm", 3, y, 5)))

        # More simultaneous FIFO requests than the server has threads.
        workers = [threading.Thread(target=get, args=(4,)) for _ in range(24)]
        workers += [threading.Thread(target=get, args=(y,)) for y in (6, 7)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(30)
        self.assertEqual(len(results), 26)
        for y, (status, _, body) in results:
            self.assertEqual((status, body), (200, tile_bytes(3, y, 5, 2000)))
        # Requests for the FIFO's tile that came after its replacement are hits.
        fetched = len(self.upstream())
        self.assertTrue(3 <= fetched <= 26, fetched)
        for path, y in ((fifo, 4), (sock_path, 7)):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), tile_bytes(3, y, 5, 2000))
        self.assertTrue(os.path.isdir(directory))
        for y, more in ((4, 0), (7, 0), (6, 1)):
            self.assertEqual(fetch(self.s, "osm", 3, y, 5)[0], 200)
            fetched += more
            self.assertEqual(len(self.upstream()), fetched, y)

    def test_a_stored_tile_of_any_size_is_served_whole(self):
        path = store_path(self.s.cwd, "osm", 9, 9, 9)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = (65 << 20) + 3  # beyond any read buffer the server might have
        with open(path, "wb") as f:
            f.write(PNG)
            f.truncate(size)
            f.seek(size - 4)
            f.write(b"last")
        status, headers, body = fetch(self.s, "osm", 9, 9, 9)
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Length"), str(size))
        self.assertEqual(len(body), size)
        self.assertEqual((body[:8], body[-4:]), (PNG, b"last"))
        self.assertEqual(self.upstream(), [])

    def test_zero_byte_file_is_a_miss_then_replaced_by_the_tile(self):
        path = plant(self.s.cwd, "osm", 7, 7, 7, b"")
        for _ in range(2):
            status, _, body = fetch(self.s, "osm", 7, 7, 7)
            self.assertEqual((status, body), (200, tile_bytes(7, 7, 7, 2000)))
        self.assertEqual(len(self.upstream()), 1)  # the second came from the store
        with open(path, "rb") as f:
            self.assertEqual(f.read(), tile_bytes(7, 7, 7, 2000))

    def test_unset_mirror_gives_the_parse_outcome(self):
        env = net.env()
        del env["TILEPROXY_MIRROR_HOST"]
        saved = os.environ.pop("TILEPROXY_MIRROR_HOST", None)
        try:
            with Server(env=env) as s:
                status, _, body = fetch(s, "ostrel", 1, 2, 3)
                self.assertEqual((status, body), (400, b""))
                lines = console_lines(s)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("error:  "), lines)
                self.assertIn("no host", lines[0].lower())
                self.assertEqual(err_of(s), "")
        finally:
            if saved is not None:
                os.environ["TILEPROXY_MIRROR_HOST"] = saved
        self.assertEqual(self.upstream(), [])


class UpstreamOutcomes(Base):
    def url(self, key, x, y, z):
        if key == "osm":
            return "https://a.tile.openstreetmap.org/%d/%d/%d.png" % (z, x, y)
        return None

    def test_1023_bytes_is_404_and_1024_is_passed_on_and_stored(self):
        net.tiles.rule(1023, size=1023)
        net.tiles.rule(1024, size=1024)
        status, _, body = fetch(self.s, "google", 1023, 1, 1)
        self.assertEqual((status, body), (404, b""))
        self.assertFalse(os.path.exists(store_path(self.s.cwd, "google", 1023, 1, 1)))
        status, headers, body = fetch(self.s, "google", 1024, 1, 1)
        self.assertEqual(status, 200)
        self.assertEqual(body, tile_bytes(1024, 1, 1, 1024))
        self.assertEqual(header(headers, "Content-Length"), "1024")
        self.assertEqual(header(headers, "Content-Type"), "image/png")
        with open(store_path(self.s.cwd, "google", 1024, 1, 1), "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(console_lines(self.s), [
            "RESOURCE: {} https://mt0.google.cn/vt?lyrs=y&hl=zh-CN&gl=CN&x=1023&y=1&z=1",
            "RESOURCE: {} https://mt1.google.cn/vt?lyrs=y&hl=zh-CN&gl=CN&x=1024&y=1&z=1",
        ])
        self.assertEqual(err_of(self.s), "")
        # The second tile is now a store hit.
        self.assertEqual(fetch(self.s, "google", 1024, 1, 1)[2], body)
        self.assertEqual(len(self.upstream()), 2)

    def test_upstream_503_is_passed_on_and_advances_the_counter(self):
        net.tiles.rule(503, status=503, size=3000)
        status, _, body = fetch(self.s, "osm", 503, 1, 2)
        self.assertEqual((status, body), (503, b""))
        url = "https://a.tile.openstreetmap.org/2/503/1.png"
        self.assertEqual(console_lines(self.s), ["RESOURCE: {} " + url])
        self.assertEqual(err_of(self.s), "Error(503): %s\n" % url)
        self.assertFalse(os.path.exists(store_path(self.s.cwd, "osm", 503, 1, 2)))
        fetch(self.s, "osm", 1, 1, 2)
        self.assertEqual(self.upstream()[-1].host(), "b.tile.openstreetmap.org")

    def test_other_statuses_are_passed_on(self):
        for code in (204, 403, 404, 410, 429, 500):
            net.tiles.rule(code + 10000, status=code, size=1500)
            with self.subTest(code=code):
                status, _, body = fetch(self.s, "ostrel", code + 10000, 0, 0)
                self.assertEqual((status, body), (code, b""))

    def test_cut_body_is_400_with_the_200_line(self):
        net.tiles.rule(666, cut=True, size=40000)
        status, _, body = fetch(self.s, "tianditu", 666, 1, 2)
        self.assertEqual((status, body), (400, b""))
        shown = "https://t0.tianditu.gov.cn/DataServer?T=img_w&x=666&y=1&l=2&tk=***"
        self.assertEqual(console_lines(self.s), ["RESOURCE: {} " + shown])
        self.assertEqual(err_of(self.s), "Error(200): %s\n" % shown)
        self.assertFalse(os.path.exists(os.path.join(self.s.cwd, "tiles")))
        fetch(self.s, "tianditu", 1, 1, 2)  # the counter moved on after that response
        self.assertEqual(self.upstream()[-1].host(), "t1.tianditu.gov.cn")

    def test_redirect_chains(self):
        net.tiles.rule(9, redirects=9)
        net.tiles.rule(10, redirects=10)
        status, _, body = fetch(self.s, "google_en", 9, 1, 1)
        self.assertEqual((status, body), (200, tile_bytes(9, 1, 1, 2000)))
        self.assertEqual(len(self.upstream()), 10)
        status, _, body = fetch(self.s, "google_en", 10, 1, 1)
        self.assertEqual((status, body), (500, b""))
        url = "https://mt1.google.com/vt?lyrs=y&hl=en-US&gl=US&x=10&y=1&z=1"
        self.assertEqual(console_lines(self.s)[-1], "RESOURCE: {} " + url)
        self.assertRegex(err_of(self.s), r"^Error\([^\n]+\)\n: %s\n$" % re.escape(url))
        self.assertFalse(os.path.exists(store_path(self.s.cwd, "google_en", 10, 1, 1)))
        # A transport error does not move the counter: still server 1.
        fetch(self.s, "google_en", 11, 1, 1)
        self.assertEqual(self.upstream()[-1].host(), "mt1.google.com")

    def test_socks_proxy_down(self):
        net.socks.stop()
        try:
            for key, url in (("google", "https://mt0.google.cn/vt?lyrs=y&hl=zh-CN&gl=CN&x=5&y=6&z=7"),
                             ("osm", "https://a.tile.openstreetmap.org/7/5/6.png")):
                with self.subTest(key=key):
                    before = len(err_of(self.s))
                    status, _, body = fetch(self.s, key, 5, 6, 7)
                    self.assertEqual((status, body), (500, b""))
                    self.assertEqual(console_lines(self.s)[-1], "RESOURCE: {} " + url)
                    self.assertRegex(err_of(self.s)[before:], r"^Error\([^\n]+\)\n: %s\n$" % re.escape(url))
            self.assertEqual(self.upstream(), [])
        finally:
            net.socks.start()
        fetch(self.s, "osm", 5, 6, 7)
        self.assertEqual(self.upstream()[-1].host(), "a.tile.openstreetmap.org")

    def test_socks5_greeting_offers_no_authentication_only(self):
        # A relay on the proxy's port records each greeting and hands the
        # connection on to microsocks on another port.
        greetings = []

        def recv_exact(conn, n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise OSError("closed")
                data += chunk
            return data

        def relay(conn, port, tls):
            head = recv_exact(conn, 2)
            greeting = head + recv_exact(conn, head[1])
            greetings.append(greeting)
            with socket.create_connection(("127.0.0.1", inner.port), timeout=30) as upstream:
                upstream.sendall(greeting)
                standin._relay(conn, upstream)

        net.socks.stop()
        inner = standin.Socks(port=standin.SOCKS_PORT + 1)
        listener = standin._Listener(standin.SOCKS_PORT, relay)
        try:
            for key in ("osm", "google", "google_en", "google_nos"):
                with self.subTest(key=key):
                    before = len(greetings)
                    status, _, body = fetch(self.s, key, 40, 41, 5)
                    self.assertEqual((status, body), (200, tile_bytes(40, 41, 5, 2000)))
                    self.assertEqual(greetings[before:], [b"\x05\x01\x00"])
        finally:
            listener.close()
            inner.stop()
            net.socks.start()

    def test_missing_content_type_is_sniffed_by_the_server(self):
        net.tiles.rule(77, content_type=None, body=PNG + b"\0" * 1500)
        net.tiles.rule(78, content_type=None, size=1500)
        status, headers, body = fetch(self.s, "google_nos", 77, 0, 0)
        self.assertEqual((status, header(headers, "Content-Type")), (200, "image/png"))
        status, headers, body = fetch(self.s, "google_nos", 78, 0, 0)
        self.assertEqual((status, header(headers, "Content-Type")), (200, "text/plain; charset=utf-8"))
        net.tiles.rule(79, content_type="image/jpeg", size=1500)
        self.assertEqual(header(fetch(self.s, "google_nos", 79, 0, 0)[1], "Content-Type"), "image/jpeg")

    def test_encoded_bodies_arrive_as_the_tile_bytes(self):
        for i, (key, encoding) in enumerate([("google", "gzip"), ("osm", "gzip"), ("tianditu_c", "deflate"),
                                             ("ostrel", "gzip")]):
            x = 300 + i
            net.tiles.rule(x, encoding=encoding, size=5000)
            with self.subTest(key=key, encoding=encoding):
                status, headers, body = fetch(self.s, key, x, 1, 1)
                self.assertEqual(status, 200)
                self.assertEqual(body, tile_bytes(x, 1, 1, 5000))
                self.assertIsNone(header(headers, "Content-Encoding"))
                with open(store_path(self.s.cwd, key, x, 1, 1), "rb") as f:
                    self.assertEqual(f.read(), body)


class Rotation(Base):
    def test_osm_letters_and_server_numbers_follow_the_counter(self):
        for i in range(4):
            self.assertEqual(fetch(self.s, "osm", 100 + i, 0, 1)[0], 200)
        self.assertEqual([r.host() for r in self.upstream()],
                         ["a.tile.openstreetmap.org", "b.tile.openstreetmap.org", "c.tile.openstreetmap.org",
                          "a.tile.openstreetmap.org"])
        # Counter back at 0; three more responses bring it to 3.
        for key in ("google", "google_en", "tianditu_v"):
            fetch(self.s, key, 110, 0, 1)
        self.assertEqual([r.host() for r in self.upstream()[4:]],
                         ["mt0.google.cn", "mt1.google.com", "t2.tianditu.gov.cn"])
        fetch(self.s, "google_nos", 111, 0, 1)
        self.assertEqual(self.upstream()[-1].host(), "mt3.google.cn")
        fetch(self.s, "osm", 112, 0, 1)
        self.assertEqual(self.upstream()[-1].host(), "a.tile.openstreetmap.org")

    def test_counter_at_three_gives_letter_a(self):
        for i in range(3):
            fetch(self.s, "google", 120 + i, 0, 1)
        fetch(self.s, "osm", 123, 0, 1)
        self.assertEqual(self.upstream()[-1].host(), "a.tile.openstreetmap.org")
        fetch(self.s, "osm", 124, 0, 1)  # 3 was followed by 0
        self.assertEqual(self.upstream()[-1].host(), "a.tile.openstreetmap.org")
        fetch(self.s, "osm", 125, 0, 1)
        self.assertEqual(self.upstream()[-1].host(), "b.tile.openstreetmap.org")

    def test_mirror_uses_no_server_number_but_advances_the_counter(self):
        net.socks.stop()  # the mirror never goes through the SOCKS5 proxy
        try:
            status, _, body = fetch(self.s, "ostrel", 8, 9, 10)
        finally:
            net.socks.start()
        self.assertEqual((status, body), (200, tile_bytes(8, 9, 10, 2000)))
        req = self.upstream()[0]
        self.assertFalse(req.tls)
        self.assertEqual(req.host(), standin.MIRROR_HOST)
        self.assertEqual(req.target, "/vt?lyrs=y&hl=en-US&gl=US&x=8&y=9&z=10")
        self.assertEqual(console_lines(self.s),
                         ["RESOURCE: {} http://%s/vt?lyrs=y&hl=en-US&gl=US&x=8&y=9&z=10" % standin.MIRROR_HOST])
        fetch(self.s, "osm", 8, 9, 10)
        self.assertEqual(self.upstream()[-1].host(), "b.tile.openstreetmap.org")

    def test_concurrent_responses_each_advance_once(self):
        n = 18  # a multiple of four brings the counter back to 0
        results = []

        def one(i):
            results.append(fetch(self.s, "google", 130 + i, 0, 1)[0])
        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [200] * n)
        fetch(self.s, "google", 199, 0, 1)
        self.assertEqual(self.upstream()[-1].host(), "mt%d.google.cn" % (n % 4))


class QueryValues(Base):
    def test_odd_query_values(self):
        cases = [
            ("", 0), ("abc", 0), ("-3", -3), ("+7", 7), ("%2B7", 7), ("007", 7), ("-0", 0),
            ("9223372036854775807", 9223372036854775807), ("9223372036854775808", 0),
            ("-9223372036854775808", -9223372036854775808), ("-9223372036854775809", 0),
            ("1.5", 0), ("%207", 0), ("7%20", 0), ("0x10", 0), ("++7", 0), ("+-7", 0), ("-", 0), ("+", 0),
            ("1e3", 0), ("%E2%91%A0", 0),
        ]
        for i, (text, want) in enumerate(cases):
            with self.subTest(text=text):
                mark = len(net.tiles.requests())
                status, _, _ = self.s.request("GET", "/wmts/google?x=%s&y=%d&z=1" % (text, 1000 + i))
                self.assertEqual(status, 200)
                self.assertEqual(new_requests(mark)[0].query()["x"], [str(want)])
        mark = len(net.tiles.requests())
        self.s.request("GET", "/wmts/google")
        self.s.request("GET", "/wmts/google?y=5&y=6&x=1&x=2")
        got = [(r.query()["x"], r.query()["y"], r.query()["z"]) for r in new_requests(mark)]
        self.assertEqual(got, [(["0"], ["0"], ["0"]), (["1"], ["5"], ["0"])])


class TokenAndWire(Base):
    def test_token_masked_on_the_console_and_sent_in_full(self):
        net.tiles.rule(404, status=404)
        for key, layer in (("tianditu", "img_w"), ("tianditu_c", "cia_w"), ("tianditu_v", "vec_w")):
            fetch(self.s, key, 1, 2, 3)
            fetch(self.s, key, 404, 2, 3)
        sent = [r.target for r in self.upstream()]
        for r in self.upstream():
            self.assertEqual(r.query()["tk"], [TOKEN])
            self.assertTrue(r.tls)
        self.assertEqual(sent[0], "/DataServer?T=img_w&x=1&y=2&l=3&tk=" + TOKEN)
        out, err = out_of(self.s), err_of(self.s)
        self.assertNotIn(TOKEN, out + err)
        self.assertEqual(out.count("tk=***"), 6)
        self.assertEqual(err.count("tk=***"), 3)
        self.assertIn("RESOURCE: {} https://t1.tianditu.gov.cn/DataServer?T=img_w&x=404&y=2&l=3&tk=***\n", out)
        self.assertIn("Error(404): https://t1.tianditu.gov.cn/DataServer?T=img_w&x=404&y=2&l=3&tk=***\n", err)

    def test_unset_token_sends_an_empty_tk(self):
        # The console shows the empty value that went out, not a mask.
        net.tiles.rule(403, status=403)
        saved = os.environ.pop("TILEPROXY_TIANDITU_TOKEN", None)
        try:
            with Server(env=net.env()) as s:
                self.assertEqual(fetch(s, "tianditu", 1, 2, 3)[0], 200)
                self.assertEqual(fetch(s, "tianditu_c", 403, 2, 3)[0], 403)
                self.assertEqual(console_lines(s), [
                    "RESOURCE: {} https://t0.tianditu.gov.cn/DataServer?T=img_w&x=1&y=2&l=3&tk=",
                    "RESOURCE: {} https://t1.tianditu.gov.cn/DataServer?T=cia_w&x=403&y=2&l=3&tk=",
                ])
                self.assertEqual(err_of(s), "Error(403): https://t1.tianditu.gov.cn/DataServer?T=cia_w&x=403&y=2&l=3&tk=\n")
        finally:
            if saved is not None:
                os.environ["TILEPROXY_TIANDITU_TOKEN"] = saved
        self.assertEqual([r.target for r in self.upstream()[-2:]],
                         ["/DataServer?T=img_w&x=1&y=2&l=3&tk=", "/DataServer?T=cia_w&x=403&y=2&l=3&tk="])

    def test_osm_profile_on_the_wire(self):
        fetch(self.s, "osm", 1, 2, 3)
        r = self.upstream()[0]
        self.assertEqual(r.method, "GET")
        self.assertEqual(r.version, "HTTP/1.1")
        self.assertEqual(r.target, "/3/1/2.png")
        expected = [
            ("authority", "c.tile.openstreetmap.org"),
            ("sec-ch-ua", '" Not;A Brand";v="99", "Microsoft Edge";v="97", "Chromium";v="97"'),
            ("sec-ch-ua-mobile", "?0"),
            ("user-agent", "Mozilla / 5.0(X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                           "Chrome/97.0.4692.71 Safari/537.36 Edg/97.0.1072.54"),
            ("sec-ch-ua-platform", '"Linux"'),
            ("accept", "image / webp, image / apng, image/svg + xml, image /*,*/ *, ; q = 0.8"),
            ("sec-fetch-site", "cross - site"),
            ("sec-fetch-mode", "no - cors"),
            ("sec-fetch-dest", "image"),
            ("accept-language", "zh - CN, zh; q = 0.9, en; q = 0.8, en-GB; q = 0.7, en-US; q = 0.6"),
        ]
        added = [h for h in r.headers if h not in expected]
        self.assertEqual([h for h in r.headers if h in expected], expected)
        # Only the client's own lines besides the profile: host, its encoding request, the close token.
        self.assertEqual(sorted(n for n, _ in added), ["Accept-Encoding", "Connection", "Host"])
        self.assertEqual(r.header("Host"), "a.tile.openstreetmap.org")
        self.assertEqual(r.header("Connection"), "close")
        self.assertIn("gzip", r.header("Accept-Encoding"))

    def test_standard_profile_on_the_wire(self):
        for key, host in (("google", "mt0.google.cn"), ("tianditu", "t1.tianditu.gov.cn"),
                          ("ostrel", standin.MIRROR_HOST)):
            with self.subTest(key=key):
                mark = len(net.tiles.requests())
                fetch(self.s, key, 1, 2, 3)
                r = new_requests(mark)[0]
                self.assertEqual(r.version, "HTTP/1.1")
                expected = [
                    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,"
                               "*/*;q=0.8,application/signed-exchange;v=b3;q=0.9"),
                    ("Accept-Encoding", "gzip, deflate, br"),
                    ("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6"),
                    ("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                                   "Gecko) Chrome/90.0.4430.85 Safari/537.36 Edg/90.0.818.46"),
                    ("Connection", "keep-alive"),
                    ("Cache-Control", "max-age=0"),
                    ("Host", host),
                ]
                self.assertEqual(sorted(r.headers), sorted(expected + [("Connection", "close")]))


    def test_every_tls_fetch_shakes_hands_afresh(self):
        # The rotation brings each host back every fourth fetch, and the fetch
        # threads take turns: over 32 fetches some handshake meets a host that an
        # earlier fetch of the same thread knew, whatever the number of threads.
        for x in range(32):
            self.assertEqual(fetch(self.s, "tianditu", 700 + x, 2, 3)[0], 200)
        seen = self.upstream()
        self.assertEqual(len(seen), 32)
        self.assertEqual([r.resumed for r in seen], [False] * 32)


class Proxies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = standin.ForwardProxy()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()

    def run_with(self, env, keys):
        self.proxy.seen.clear()
        with start(env=env) as s:
            for key in keys:
                self.assertEqual(fetch(s, key, 1, 2, 3)[0], 200, key)
        return list(self.proxy.seen)

    def test_upper_case_variables(self):
        proxy = "http://127.0.0.1:%d" % self.proxy.port
        seen = self.run_with({"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy}, ["tianditu", "ostrel", "google", "osm"])
        self.assertEqual(seen, [("CONNECT", "t0.tianditu.gov.cn:443"),
                                ("GET", "http://%s/vt?lyrs=y&hl=en-US&gl=US&x=1&y=2&z=3" % standin.MIRROR_HOST)])

    def test_lower_case_variables_and_no_proxy(self):
        proxy = "http://127.0.0.1:%d" % self.proxy.port
        seen = self.run_with({"https_proxy": proxy, "http_proxy": proxy, "no_proxy": "tiles.test"},
                             ["tianditu", "ostrel"])
        self.assertEqual(seen, [("CONNECT", "t0.tianditu.gov.cn:443")])
        seen = self.run_with({"HTTPS_PROXY": proxy, "NO_PROXY": "tianditu.gov.cn"}, ["tianditu_v", "ostrel"])
        self.assertEqual(seen, [])

    def test_unreachable_proxy_is_a_transport_error(self):
        with start(env={"HTTPS_PROXY": "http://127.0.0.1:9"}) as s:
            status, _, _ = fetch(s, "tianditu", 1, 2, 3)
            self.assertEqual(status, 500)
            self.assertRegex(err_of(s), r"^Error\([^\n]+\)\n: https://t0\.tianditu\.gov\.cn/\S+tk=\*\*\*\n$")


class Socks5Setting(unittest.TestCase):
    """TILEPROXY_SOCKS5_PROXY: another SOCKS5 proxy for osm and google*, or none."""

    def test_none_reaches_them_directly(self):
        net.socks.stop()  # nothing on 127.0.0.1:1080
        try:
            with start(env={"TILEPROXY_SOCKS5_PROXY": "none"}) as s:
                for i, key in enumerate(("osm", "google", "google_en", "google_nos")):
                    with self.subTest(key=key):
                        status, _, body = fetch(s, key, 60 + i, 1, 2)
                        self.assertEqual((status, body), (200, tile_bytes(60 + i, 1, 2, 2000)))
                self.assertEqual(err_of(s), "")
        finally:
            net.socks.start()

    def test_none_lets_the_proxy_variables_apply(self):
        proxy = standin.ForwardProxy(port=0)  # the proxy tests' own may still hold the usual port
        try:
            with start(env={"TILEPROXY_SOCKS5_PROXY": "none", "HTTPS_PROXY": "http://127.0.0.1:%d" % proxy.port}) as s:
                self.assertEqual(fetch(s, "osm", 70, 1, 2)[0], 200)
                self.assertEqual(fetch(s, "google", 71, 1, 2)[0], 200)
            self.assertEqual(list(proxy.seen), [("CONNECT", "a.tile.openstreetmap.org:443"),
                                                ("CONNECT", "mt1.google.cn:443")])
        finally:
            proxy.close()

    def test_another_proxy(self):
        net.socks.stop()
        other = standin.Socks(port=standin.SOCKS_PORT + 2)
        try:
            for value in ("127.0.0.1:%d" % other.port, "localhost:%d" % other.port):
                with self.subTest(value=value), start(env={"TILEPROXY_SOCKS5_PROXY": value}) as s:
                    status, _, body = fetch(s, "osm", 80, 1, 2)
                    self.assertEqual((status, body), (200, tile_bytes(80, 1, 2, 2000)))
        finally:
            other.stop()
            net.socks.start()


class Settings(unittest.TestCase):
    def test_bad_settings_refuse_start_up(self):
        import subprocess
        import harness
        for name, value in [("TILEPROXY_TIANDITU_TOKEN", TOKEN.upper()), ("TILEPROXY_TIANDITU_TOKEN", TOKEN[:-1]),
                            ("TILEPROXY_TIANDITU_TOKEN", TOKEN + "0"), ("TILEPROXY_TIANDITU_TOKEN", ""),
                            ("TILEPROXY_TIANDITU_TOKEN", TOKEN[:-1] + "g"),
                            ("TILEPROXY_MIRROR_HOST", "user@mirror"), ("TILEPROXY_MIRROR_HOST", "mirror/x"),
                            ("TILEPROXY_MIRROR_HOST", "mirror:0"), ("TILEPROXY_MIRROR_HOST", "mirror:99999"),
                            ("TILEPROXY_MIRROR_HOST", "http://mirror"), ("TILEPROXY_MIRROR_HOST", "mirror?x"),
                            ("TILEPROXY_MIRROR_HOST", "mi%72ror"), ("TILEPROXY_MIRROR_HOST", ""),
                            ("TILEPROXY_SOCKS5_PROXY", ""), ("TILEPROXY_SOCKS5_PROXY", "127.0.0.1"),
                            ("TILEPROXY_SOCKS5_PROXY", "socks5://127.0.0.1:1080"),
                            ("TILEPROXY_SOCKS5_PROXY", "NONE"), ("TILEPROXY_SOCKS5_PROXY", "proxy:0"),
                            ("TILEPROXY_SOCKS5_PROXY", "127.0.0.1:1080/x")]:
            with self.subTest(name=name, value=value):
                env = dict(os.environ, TILEPROXY_MODE="release")
                env[name] = value
                p = subprocess.run([harness.BIN, "-port", "0"], env=env, capture_output=True, timeout=10)
                self.assertEqual(p.returncode, 2)
                self.assertIn(name.encode(), p.stderr)
                self.assertEqual(p.stdout, b"")
                if value:
                    self.assertNotIn(value.encode(), p.stderr)

    def test_mirror_with_a_port(self):
        # A second mirror listener on another port, sharing the main rule table and record.
        listener = standin._Listener(8080, net.tiles._serve)
        try:
            mark = len(net.tiles.requests())
            with start(env={"TILEPROXY_MIRROR_HOST": standin.MIRROR_HOST + ":8080"}) as s:
                status, _, body = fetch(s, "ostrel", 4, 4, 4)
                self.assertEqual((status, body), (200, tile_bytes(4, 4, 4, 2000)))
                self.assertIn("RESOURCE: {} http://%s:8080/vt?" % standin.MIRROR_HOST, out_of(s))
            self.assertEqual(new_requests(mark)[0].host(), standin.MIRROR_HOST + ":8080")
        finally:
            listener.close()


class Concurrency(Base):
    def test_simultaneous_misses_leave_one_complete_file(self):
        body = os.urandom(300000)
        net.tiles.rule(900, body=body, delay=0.3)
        n = 40
        results = [None] * n

        def one(i):
            results[i] = fetch(self.s, "google", 900, 1, 1)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for status, _, got in results:
            self.assertEqual(status, 200)
            self.assertTrue(got == body)
        column = os.path.dirname(store_path(self.s.cwd, "google", 900, 1, 1))
        self.assertEqual(os.listdir(column), ["1.png"])
        with open(os.path.join(column, "1.png"), "rb") as f:
            self.assertTrue(f.read() == body)
        self.assertEqual(err_of(self.s), "")
        self.assertEqual(len(console_lines(self.s)), n)

    def test_readers_never_see_a_partial_tile(self):
        body = os.urandom(4 << 20)
        net.tiles.rule(901, body=body)
        stop = threading.Event()
        bad = []
        counts = [0]

        def reader():
            while not stop.is_set():
                status, _, got = fetch(self.s, "google", 901, 1, 1)
                counts[0] += 1
                if status != 200 or got != body:
                    bad.append((status, len(got)))
        threads = [threading.Thread(target=reader) for _ in range(8)]
        for t in threads:
            t.start()
        # Keep reading until the store has served the tile for a while.
        path = store_path(self.s.cwd, "google", 901, 1, 1)
        for _ in range(200):
            if os.path.exists(path):
                break
            threading.Event().wait(0.05)
        threading.Event().wait(0.5)
        stop.set()
        for t in threads:
            t.join()
        self.assertEqual(bad, [])
        self.assertGreater(counts[0], 8)
        self.assertEqual(os.listdir(os.path.dirname(path)), ["1.png"])
        self.assertEqual(err_of(self.s), "")


if __name__ == "__main__":
    unittest.main()
