"""The example pages and the sample terrain tree, used as a newcomer would.

The map pages are opened in headless Chromium from a static server on one port
while tileproxy listens on another, so every tile is a cross-origin request.
The tile store is filled beforehand with PNG files made here, so every tile is
a store hit and nothing leaves the machine. The page reports each tile load and
failure into its #report element, which the test reads from the dumped DOM."""

import fcntl
import functools
import gzip
import http.server
import json
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import harness
import standin

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "examples"))
MAX_ZOOM_FILLED = 3  # the pages open at zoom 2; a level either side is there too
PAGES = ("leaflet.html", "openlayers.html")


def find_chromium():
    explicit = os.environ.get("TILEPROXY_CHROMIUM")
    if explicit:
        return explicit if os.access(explicit, os.X_OK) else None
    for name in ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable"):
        path = shutil.which(name)
        if path:
            return path
    return None


def png(width, height, rgb):
    """A valid PNG of one colour, made from scratch."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    row = b"\x00" + bytes(rgb) * width  # filter type 0, then the pixels
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(row * height, 9)) + chunk(b"IEND", b""))


def fill_store(cwd, provider, max_zoom, block=None):
    """Every tile of levels 0..max_zoom, each its own colour; or, with block
    {z: (xs, ys)}, those tiles. Returns the set of 'z/x/y'."""
    stored = set()
    for z, (xs, ys) in (block or {z: (range(2 ** z), range(2 ** z)) for z in range(max_zoom + 1)}).items():
        for x in xs:
            column = os.path.join(cwd, "tiles", provider, "tiles_v1", str(z), str(x))
            os.makedirs(column, exist_ok=True)
            for y in ys:
                colour = ((40 + 50 * z) % 256, (x * 37) % 256, (y * 61) % 256)
                with open(os.path.join(column, "%d.png" % y), "wb") as f:
                    f.write(png(256, 256, colour))
                stored.add("%d/%d/%d" % (z, x, y))
    return stored


def browser_and_site(prefix):
    """What a browser test needs: (chromium, a temporary directory, the root of
    a copy of examples/ in it with the pinned libraries installed as a newcomer
    would, by npm ci from the lock file, the checkout left untouched). Skips the
    test when chromium or npm is missing."""
    chromium = find_chromium()
    npm = shutil.which("npm")
    if not chromium:
        raise unittest.SkipTest("no chromium on PATH (or in TILEPROXY_CHROMIUM)")
    if not npm:
        raise unittest.SkipTest("no npm on PATH")
    tmp = tempfile.TemporaryDirectory(prefix=prefix)
    site_root = os.path.join(tmp.name, "examples")
    shutil.copytree(EXAMPLES, site_root, ignore=shutil.ignore_patterns("node_modules"))
    proc = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--prefer-offline"],
                          cwd=site_root, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=280)
    if proc.returncode != 0:
        tmp.cleanup()
        raise AssertionError("npm ci failed in examples/:\n" + proc.stdout.decode("utf-8", "replace"))
    return chromium, tmp, site_root


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class StaticSite:
    """Any static server will do for the pages; this one is Python's own."""

    def __init__(self, root):
        handler = functools.partial(_QuietHandler, directory=root)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def _high_fd(fd):
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return high


class Browser:
    """Headless Chromium driven over its DevTools pipe (fd 3 in, fd 4 out), so the
    test can wait in real time until the page says its view is complete."""

    def __init__(self, chromium, profile_dir):
        # Pipe ends numbered 10 and up, so moving them onto 3 and 4 never clobbers one.
        to_chrome_r, self._to_chrome = (_high_fd(fd) for fd in os.pipe())
        self._from_chrome, from_chrome_w = (_high_fd(fd) for fd in os.pipe())
        argv = [chromium, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-quic", "--disable-extensions", "--disable-default-apps",
                "--disable-dev-shm-usage", "--no-proxy-server",
                # Only loopback addresses resolve: the page cannot reach anything else.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--user-data-dir=" + profile_dir, "--window-size=1024,768",
                "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        # Chromium talks on fds 3 and 4; bash (which, unlike dash, takes fd numbers
        # above 9) puts the pipe ends there just before exec.
        wire = 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (to_chrome_r, from_chrome_w, to_chrome_r, from_chrome_w)
        self.proc = subprocess.Popen(["bash", "-c", wire, "bash"] + argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     pass_fds=(to_chrome_r, from_chrome_w))
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._buf = b""
        self._next_id = 0
        self._err = harness._Collector(self.proc.stderr)
        pages = [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
        self.session = self.call("Target.attachToTarget", targetId=pages[0]["targetId"],
                                 flatten=True)["sessionId"]

    def call(self, method, session=None, **params):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self._to_chrome, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self._buf:
                if not select.select([self._from_chrome], [], [], 30)[0]:
                    raise RuntimeError("chromium did not answer %s within 30 s" % method)
                chunk = os.read(self._from_chrome, 65536)
                if not chunk:
                    raise RuntimeError("chromium went away:\n" + self._err.text()[-3000:])
                self._buf += chunk
            raw, self._buf = self._buf.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply["result"]

    def open(self, url):
        self.call("Page.navigate", session=self.session, url=url)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=self.session, expression=expression,
                           returnByValue=True)
        return result["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass
        harness.wait_or_kill(self.proc, 10)
        self._err.join(2)
        self.proc.stderr.close()
        os.close(self._to_chrome)
        os.close(self._from_chrome)


REPORT_JS = ("(function () { var r = document.getElementById('report'); if (!r) return null;"
             " var box = r.getBoundingClientRect();"
             " return {done: r.getAttribute('data-done'), text: r.textContent,"
             " scrollHeight: r.scrollHeight, clientHeight: r.clientHeight,"
             " scrollWidth: r.scrollWidth, clientWidth: r.clientWidth,"
             " bottom: box.bottom, windowHeight: window.innerHeight}; })()")


ATTRIBUTION_JS = ("(function () { var a = document.querySelector('.leaflet-control-attribution, .ol-attribution');"
                  " return a ? a.textContent : null; })()")


def read_report(value):
    """The page's #report element: done flag, loaded tiles, failed tiles by
    reason, and the box's measures."""
    if not value:
        return None
    text = value["text"]
    loaded = re.search(r"^loaded: ?(.*)$", text, re.M)
    reasons = {m.group(1): m.group(2).split() for m in re.finditer(r"^failed, (.+?): (.*)$", text, re.M)}
    return {"done": value["done"] == "yes", "loaded": loaded.group(1).split() if loaded else [],
            "failed": sorted(t for tiles in reasons.values() for t in tiles), "reasons": reasons,
            "text": text, "box": value}


class PageTestCase(unittest.TestCase):
    """The example site (with its libraries installed by npm ci) and a browser
    for each page opened."""

    @classmethod
    def setUpClass(cls):
        cls.chromium, cls.tmp, cls.site_root = browser_and_site("tileproxy-examples-")
        cls.site = StaticSite(cls.site_root)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        cls.tmp.cleanup()

    def open_page(self, page, server, query=""):
        url = "http://127.0.0.1:%d/%s?server=%s%s" % (self.site.port, page, server, query)
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.tmp.name)
        browser = Browser(self.chromium, profile)
        try:
            browser.open(url)
            deadline = time.time() + 60
            report = None
            while time.time() < deadline:
                report = read_report(browser.evaluate(REPORT_JS))
                if report and report["done"]:
                    report["attribution"] = browser.evaluate(ATTRIBUTION_JS)
                    break
                time.sleep(0.1)
        finally:
            browser.close()
        self.assertIsNotNone(report, "no #report in the page")
        return report

    def assertWholeReportInView(self, report):
        # Every line of the box shows: nothing hides behind a scrollbar of its
        # own, and the box ends inside the window.
        box = report["box"]
        self.assertLessEqual(box["scrollHeight"], box["clientHeight"], report["text"])
        self.assertLessEqual(box["scrollWidth"], box["clientWidth"], report["text"])
        self.assertLessEqual(box["bottom"], box["windowHeight"], report["text"])


class MapPages(PageTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.store = os.path.join(cls.tmp.name, "store")
        os.makedirs(cls.store)
        cls.stored = fill_store(cls.store, "osm", MAX_ZOOM_FILLED)
        cls.server = harness.Server(cwd=cls.store)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()

    def open(self, page):
        return self.open_page(page, "http://127.0.0.1:%d" % self.server.port)

    def test_every_tile_of_the_view_arrives(self):
        for page in PAGES:
            with self.subTest(page=page):
                report = self.open(page)
                detail = "%s\nserver stdout:\n%s\nserver stderr:\n%s" % (
                    report["text"], self.server.stdout()[-3000:], self.server.stderr()[-2000:])
                self.assertEqual(report["failed"], [], detail)
                self.assertTrue(report["done"], "the view never completed:\n" + detail)
                # A 1024 x 768 window at zoom 2 shows at least two rows of four tiles.
                at_zoom_2 = {t for t in report["loaded"] if t.startswith("2/")}
                self.assertGreaterEqual(len(at_zoom_2), 8, detail)
                self.assertTrue(set(report["loaded"]) <= self.stored, detail)
                self.assertWholeReportInView(report)

    def test_osm_attribution(self):
        for page in PAGES:
            with self.subTest(page=page):
                self.assertIn("\u00a9 OpenStreetMap contributors", self.open(page)["attribution"] or "")

    def test_a_region_looked_at_with_its_own_source_and_attribution(self):
        # A city seeded or imported into another source, looked at where it is.
        beijing = {9: (range(417, 426), range(189, 199)), 10: (range(835, 850), range(379, 396)),
                   11: (range(1672, 1700), range(762, 792))}
        stored = fill_store(self.store, "google_nos", 0, beijing)
        for page in PAGES:
            with self.subTest(page=page):
                report = self.open_page(page, "http://127.0.0.1:%d" % self.server.port,
                                        "&provider=google_nos&center=39.95,116.4&zoom=10")
                self.assertEqual(report["failed"], [], report["text"])
                self.assertTrue(report["done"], report["text"])
                at_zoom_10 = {t for t in report["loaded"] if t.startswith("10/")}
                self.assertIn("10/842/387", at_zoom_10, report["text"])
                self.assertGreaterEqual(len(at_zoom_10), 8, report["text"])
                self.assertTrue(set(report["loaded"]) <= stored, report["text"])
                attribution = report["attribution"] or ""
                self.assertIn("\u00a9 Google", attribution)
                self.assertNotIn("OpenStreetMap", attribution)

    def test_tiles_went_out_as_store_hits(self):
        self.open("leaflet.html")
        self.assertTrue(self.server.wait_stdout('"/wmts/osm?x='))
        lines = [l for l in self.server.stdout().splitlines() if "/wmts/" in l]
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"\| 200 \|", line)
        # A store hit never goes upstream.
        self.assertNotIn("RESOURCE:", self.server.stdout())


# How the mirror answers each column of zoom 2, and the reason the page must show.
MIRROR_COLUMNS = {
    0: ({"size": 100}, "status 404"),            # under 1024 bytes: nothing to keep
    1: ({"cut": True}, "status 400"),            # the body stops short
    2: ({"status": 500}, "status 500"),          # passed on
    3: ({"body": b"not a picture " * 100}, "status 200, not an image"),
}


class FailedTiles(PageTestCase):
    """Each failed tile is listed with why it failed, from the answer of the one
    request the page made for it."""

    def test_each_failure_shows_its_status(self):
        mirror = standin.Mirror()
        self.addCleanup(mirror.close)
        for x, (rule, _) in MIRROR_COLUMNS.items():
            mirror.rule(x, **rule)
        for page in PAGES:
            with self.subTest(page=page), harness.Server(env={"TILEPROXY_MIRROR_HOST": mirror.host}) as server:
                report = self.open_page(page, "http://127.0.0.1:%d" % server.port, "&provider=ostrel")
                detail = "%s\nserver stdout:\n%s" % (report["text"], server.stdout()[-3000:])
                self.assertTrue(report["done"], detail)
                self.assertEqual(report["loaded"], [], detail)
                self.assertGreaterEqual(len(report["failed"]), 8, detail)
                want = {}
                for tile in report["failed"]:
                    z, x, _ = (int(n) for n in tile.split("/"))
                    want.setdefault(MIRROR_COLUMNS[x % 2 ** z][1], []).append(tile)
                self.assertEqual({k: sorted(v) for k, v in report["reasons"].items()}, want, detail)
                # One request per tile: the reason comes from the answer the map got.
                # The log lines reach the pipe a moment after the answers: all of them waited for.
                self.assertEqual(server.wait_count('"/wmts/ostrel?', len(report["failed"])), len(report["failed"]), detail)
                self.assertWholeReportInView(report)

    def test_a_server_that_does_not_answer(self):
        held = harness.ClosedPort()
        self.addCleanup(held.close)
        closed = held.port
        for page in PAGES:
            with self.subTest(page=page):
                report = self.open_page(page, "http://127.0.0.1:%d" % closed)
                self.assertTrue(report["done"], report["text"])
                self.assertEqual(list(report["reasons"]), ["server unreachable"], report["text"])
                self.assertGreaterEqual(len(report["failed"]), 8, report["text"])
                self.assertWholeReportInView(report)


class SampleTerrain(unittest.TestCase):
    """examples/terrain/make-sample-terrain makes a tree the terrain route serves."""

    SCRIPT = os.path.join(EXAMPLES, "terrain", "make-sample-terrain")

    def make_tree(self, cwd, *args):
        subprocess.run([sys.executable, self.SCRIPT, "--max-zoom", "1"] + list(args), cwd=cwd, check=True,
                       stdout=subprocess.DEVNULL)
        return os.path.join(cwd, "tiles", "tilesterrain")

    def test_tiles_are_plain_unless_gzip_is_asked_for(self):
        # Uncompressed is what a browser client can read through the server; --plain
        # (the old switch for it) still works.
        for args, unpack in (((), None), (("--plain",), None), (("--gzip",), gzip.decompress)):
            with self.subTest(args=args), tempfile.TemporaryDirectory(prefix="tileproxy-terrain-") as cwd:
                root = self.make_tree(cwd, *args)
                with open(os.path.join(root, "layer.json"), "rb") as f:
                    layer = json.loads(f.read())
                self.assertEqual(layer["format"], "heightmap-1.0")
                self.assertEqual(layer["available"][1], [{"startX": 0, "startY": 0, "endX": 3, "endY": 1}])
                # Level z has 2^(z+1) columns and 2^z rows.
                for z, x, y, children in ((0, 1, 0, 0x0F), (1, 3, 1, 0), (1, 0, 0, 0)):
                    with open(os.path.join(root, str(z), str(x), "%d.terrain" % y), "rb") as f:
                        stored = f.read()
                    self.assertEqual(stored[:2] == b"\x1f\x8b", unpack is not None)
                    raw = unpack(stored) if unpack else stored
                    self.assertEqual(len(raw), 65 * 65 * 2 + 2)
                    self.assertEqual(set(struct.unpack("<%dH" % (65 * 65), raw[:-2])), {5000})
                    self.assertEqual(raw[-2:], bytes([children, 0]))
                self.assertFalse(os.path.exists(os.path.join(root, "1", "4")))

    def test_sample_tree_is_served(self):
        with tempfile.TemporaryDirectory(prefix="tileproxy-terrain-") as cwd:
            root = self.make_tree(cwd)
            with open(os.path.join(root, "layer.json"), "rb") as f:
                layer = json.loads(f.read())
            with harness.Server(cwd=cwd) as server:
                status, headers, body = server.request("GET", "/terrain/tilesterrain/layer.json")
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body), layer)
                # The client's template carries a query; the file is found all the same.
                status, headers, body = server.request("GET", "/terrain/tilesterrain/0/0/0.terrain?v=1.0.0",
                                                       headers={"Origin": "http://example.test"})
                self.assertEqual(status, 200)
                with open(os.path.join(root, "0", "0", "0.terrain"), "rb") as f:
                    self.assertEqual(body, f.read())
                self.assertEqual(len(body), 65 * 65 * 2 + 2)
                self.assertEqual(harness.header(headers, "Content-Type"), "application/octet-stream")
                self.assertIsNone(harness.header(headers, "Content-Encoding"))
                self.assertEqual(harness.header(headers, "Access-Control-Allow-Origin"), "*")


if __name__ == "__main__":
    unittest.main()
