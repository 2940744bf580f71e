"""A real browser agrees with the cross-origin policy: headless Chromium opens a
page from another origin, draws the server's tile into a canvas and reads the
pixels back (no taint), reads a not-found answer, sends a preflighted PATCH
whose answer it can read, and is refused a request whose header the policy
does not allow. The page posts what it saw to its own origin server."""

import http.server
import json
import os
import shutil
import struct
import subprocess
import signal
import tempfile
import threading
import time
import unittest
import zlib

from harness import Server, header

PIXEL = (200, 30, 40, 255)


def chromium_path():
    path = os.environ.get("TILEPROXY_CHROMIUM")
    if path:
        return path if os.access(path, os.X_OK) else None
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def png(width, height, rgba):
    """A PNG of one colour, made with the standard library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>cors</title></head><body>
<script>
const SERVER = %(server)s;
const IMAGE = %(image)s;
const results = {};

function loadImage(cors) {
  return new Promise(resolve => {
    const img = new Image();
    if (cors) img.crossOrigin = "anonymous";
    img.onload = () => {
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      try {
        resolve({loaded: true, pixel: Array.from(g.getImageData(0, 0, 1, 1).data)});
      } catch (e) {
        resolve({loaded: true, error: e.name});
      }
    };
    img.onerror = () => resolve({loaded: false});
    img.src = SERVER + IMAGE + (cors ? "" : "&plain=1");
  });
}

async function request(path, init) {
  try {
    const r = await fetch(SERVER + path, init);
    return {status: r.status, body: await r.text()};
  } catch (e) {
    return {error: e.name};
  }
}

async function run() {
  if (IMAGE) {
    results.image = await loadImage(true);
    results.plainImage = await loadImage(false);
  }
  results.get404 = await request("/no/such/path");
  results.patch = await request("/wmts/osm", {method: "PATCH"});
  results.json = await request("/wmts/osm", {method: "PUT", headers: {"Content-Type": "application/json"}, body: "{}"});
}

run().catch(e => { results.failure = String(e); }).finally(() => {
  fetch("/results", {method: "POST", body: JSON.stringify(results)});
});
</script></body></html>
"""


class PageServer:
    """The page's own origin: serves the page and receives its results."""

    def __init__(self, page):
        self.results = None
        self.got = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode() if self.path == "/" else b""
                self.send_response(200 if self.path == "/" else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/results":
                    owner.results = json.loads(data)
                    owner.got.set()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BrowserCors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.chromium = chromium_path()
        if not cls.chromium:
            raise unittest.SkipTest("no chromium on PATH (or in TILEPROXY_CHROMIUM); run scripts/install-deps")
        cls.server = Server()
        cls.image = cls.find_image_route()
        # The page lives on another origin: another host name and another port.
        page = PAGE % {"server": json.dumps("http://127.0.0.1:%d" % cls.server.port),
                       "image": json.dumps(cls.image)}
        cls.page = PageServer(page)
        cls.results = cls.run_browser("http://localhost:%d/" % cls.page.port)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "page", None):
            cls.page.close()
        if getattr(cls, "server", None):
            cls.server.stop()

    @classmethod
    def find_image_route(cls):
        """A path on which the server answers with the test image: a stored tile, else a terrain file."""
        data = png(4, 4, PIXEL)
        tile = os.path.join(cls.server.cwd, "tiles", "osm", "tiles_v1", "3", "1", "2.png")
        os.makedirs(os.path.dirname(tile))
        with open(tile, "wb") as f:
            f.write(data)
        terrain = os.path.join(cls.server.cwd, "tiles", "tilesterrain", "pixel.png")
        os.makedirs(os.path.dirname(terrain))
        with open(terrain, "wb") as f:
            f.write(data)
        for path in ("/wmts/osm?x=1&y=2&z=3", "/terrain/tilesterrain/pixel.png?v=1"):
            status, headers, body = cls.server.request("GET", path)
            if status == 200 and body == data:
                return path
        return None

    @classmethod
    def run_browser(cls, url):
        profile = tempfile.TemporaryDirectory(prefix="tileproxy-chromium-")
        args = [cls.chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-quic", "--no-proxy-server",
                "--disable-dev-shm-usage", "--user-data-dir=" + profile.name]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append(url)
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            cls.page.got.wait(90)
        finally:
            # The browser and its helpers share the session started for them.
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
            stderr = proc.stderr.read().decode("utf-8", "replace")
            proc.stderr.close()
            profile.cleanup()
        if cls.page.results is None:
            raise AssertionError("the page reported nothing; chromium said:\n" + stderr[-3000:])
        return cls.page.results

    def test_page_ran_to_the_end(self):
        self.assertNotIn("failure", self.results)

    def test_cross_origin_image_can_be_read_back_from_a_canvas(self):
        if not self.image:
            self.skipTest("no route serves a stored file yet")
        self.assertEqual(self.results["image"], {"loaded": True, "pixel": list(PIXEL)})
        # The control: without CORS the same image taints the canvas.
        self.assertEqual(self.results["plainImage"], {"loaded": True, "error": "SecurityError"})

    def test_not_found_answer_is_readable(self):
        self.assertEqual(self.results["get404"], {"status": 404, "body": "404 page not found"})

    def test_preflighted_patch_is_readable(self):
        self.assertEqual(self.results["patch"], {"status": 404, "body": "404 page not found"})
        # The browser did send the preflight, and the server logged it.
        self.assertTrue(self.server.wait_stdout('| 204 |'))
        self.assertTrue(self.server.wait_stdout('PATCH    "/wmts/osm"'))
        lines = [l for l in self.server.stdout().splitlines() if l.startswith("[TILEPROXY] ")]
        self.assertTrue(any("| 204 |" in l and 'OPTIONS  "/wmts/osm"' in l for l in lines), lines)
        self.assertTrue(any("| 404 |" in l and 'PATCH    "/wmts/osm"' in l for l in lines), lines)

    def test_header_outside_the_policy_is_refused_by_the_browser(self):
        # Only "Origin" is an allowed request header: the browser stops after the preflight.
        self.assertEqual(self.results["json"], {"error": "TypeError"})
        lines = [l for l in self.server.stdout().splitlines() if l.startswith("[TILEPROXY] ")]
        self.assertFalse(any('PUT      "/wmts/osm"' in l for l in lines), lines)


if __name__ == "__main__":
    unittest.main()
