"""The metrics port against the real server: values move as tiles are asked
for (hits, misses and each fetch outcome through a stand-in mirror on
loopback), store write failures are counted by reason, /healthz answers, other
paths get 404, the port writes no console lines, bad settings stop start-up,
and without the setting no second port is open.

The write failures that need a read-only or a full file system use mounts in
private namespaces (netns.py); where those can't be had, only those cases skip."""

import netns

NO_NAMESPACES = netns.enter()  # re-executes this script inside the namespaces when it can

import email.utils
import http.client
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import harness
import standin

for _name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
              "ALL_PROXY", "all_proxy"):
    os.environ.pop(_name, None)

mirror = None


def setUpModule():
    global mirror
    mirror = standin.Mirror()


def tearDownModule():
    mirror.close()


def get(port, path, method="GET", headers=None):
    """(status, headers, body) of one request to 127.0.0.1:port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


def samples(text):
    """{'name{labels}': value} of a scrape."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out


class MetricsServer(harness.Server):
    """tileproxy with its metrics port on a free loopback port, the mirror as ostrel."""

    def __init__(self, env=None, **kw):
        full = {"TILEPROXY_MIRROR_HOST": mirror.host}
        full.update(env or {})
        super().__init__(env=full, metrics=True, **kw)

    def scrape(self):
        status, headers, body = get(self.metrics_port, "/metrics")
        assert status == 200, status
        return samples(body.decode())

    def scrape_grown(self, before, grows, timeout=2):
        """A scrape once every sample of grows has grown by its amount since
        before (or the last one after timeout): a request is counted just after
        its answer has gone out, so the client can be a moment ahead."""
        deadline = time.time() + timeout
        while True:
            after = self.scrape()
            if time.time() >= deadline or all(after.get(k, 0) - before.get(k, 0) >= by for k, by in grows.items()):
                return after
            time.sleep(0.01)


def listening_ports(pid):
    """The TCP ports the process listens on, from its descriptors and /proc/net."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


TILE = 'tileproxy_http_requests_total{code="%d",route="tile"}'


def fetches(outcome, source="ostrel"):
    return 'tileproxy_upstream_fetches_total{outcome="%s",source="%s"}' % (outcome, source)


class ValuesMove(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Tianditu goes through a proxy that is not there: the no-answer outcome, on loopback.
        cls.no_proxy = harness.ClosedPort()
        cls.s = MetricsServer(env={"HTTPS_PROXY": "http://127.0.0.1:%d" % cls.no_proxy.port})

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
        cls.no_proxy.close()

    def setUp(self):
        mirror.rules.clear()

    def test_each_request_moves_its_counters(self):
        mirror.rule(20, size=100)
        mirror.rule(21, status=503)
        mirror.rule(22, size=4000, cut=True)
        hit_path = "/wmts/ostrel?x=10&y=1&z=5"
        start = self.s.scrape()
        self.assertEqual(self.s.request("GET", hit_path)[0], 200)  # stored, so the case below is a hit
        self.s.scrape_grown(start, {TILE % 200: 1})  # counted before the first case takes its baseline
        cases = [
            # path, status, samples and how much each grows
            ("/wmts/ostrel?x=11&y=1&z=5", 200,
             {TILE % 200: 1, 'tileproxy_store_misses_total{source="ostrel"}': 1, fetches("stored"): 1,
              'tileproxy_upstream_fetch_duration_seconds_count{source="ostrel"}': 1,
              'tileproxy_upstream_fetch_duration_seconds_bucket{source="ostrel",le="+Inf"}': 1,
              'tileproxy_http_response_body_bytes_total{route="tile"}': 2000}),
            (hit_path, 200,
             {TILE % 200: 1, 'tileproxy_store_hits_total{source="ostrel"}': 1, fetches("stored"): 0,
              'tileproxy_store_misses_total{source="ostrel"}': 0,
              'tileproxy_http_response_body_bytes_total{route="tile"}': 2000}),
            ("/wmts/ostrel?x=20&y=1&z=5", 404, {TILE % 404: 1, fetches("short_body"): 1}),
            ("/wmts/ostrel?x=21&y=1&z=5", 503, {'tileproxy_http_requests_total{code="503",route="tile"}': 1,
                                                fetches("status_passed_on"): 1}),
            ("/wmts/ostrel?x=22&y=1&z=5", 400, {TILE % 400: 1, fetches("body_failed"): 1}),
            ("/wmts/tianditu?x=1&y=1&z=5", 500,
             {TILE % 500: 1, fetches("no_answer", "tianditu"): 1,
              'tileproxy_store_misses_total{source="tianditu"}': 1}),
            ("/wmts/bing?x=1&y=1&z=1", 400, {TILE % 400: 1}),
            ("/terrain/tilesterrain/none.terrain", 404, {'tileproxy_http_requests_total{code="404",route="terrain"}': 1}),
            ("/elsewhere", 404, {'tileproxy_http_requests_total{code="404",route="other"}': 1,
                                 'tileproxy_http_response_body_bytes_total{route="other"}': 18}),
        ]
        for path, status, grows in cases:
            with self.subTest(path=path):
                before = self.s.scrape()
                self.assertEqual(self.s.request("GET", path)[0], status)
                after = self.s.scrape_grown(before, grows)
                for sample, by in grows.items():
                    self.assertIn(sample, after)
                    self.assertEqual(after[sample] - before.get(sample, 0), by, sample)
                # Nothing but the keys of the source table becomes a label value.
                self.assertFalse([k for k in after if "bing" in k or "elsewhere" in k])

    def test_fetches_in_flight_and_open_connections(self):
        mirror.rule(30, delay=1.5)
        base = self.s.scrape()["tileproxy_upstream_fetches_in_flight"]
        done = []
        waiting = threading.Thread(target=lambda: done.append(self.s.request("GET", "/wmts/ostrel?x=30&y=1&z=5")))
        waiting.start()
        try:
            deadline = time.time() + 1.2
            seen = base
            while time.time() < deadline and seen == base:
                seen = self.s.scrape()["tileproxy_upstream_fetches_in_flight"]
                time.sleep(0.05)
            self.assertEqual(seen, base + 1)
            self.assertGreaterEqual(self.s.scrape()["tileproxy_client_connections"], 1)
        finally:
            waiting.join()
        self.assertEqual(done[0][0], 200)
        self.assertEqual(self.s.scrape()["tileproxy_upstream_fetches_in_flight"], base)

    def test_the_metrics_port_answers_only_its_two_paths_and_writes_no_console_lines(self):
        self.s.request("GET", "/wmts/bing")  # one line, so the console is known to be flowing
        self.assertTrue(self.s.wait_stdout('"/wmts/bing"'))
        out, err = self.s.stdout(), self.s.stderr()
        status, headers, body = get(self.s.metrics_port, "/metrics", headers={"Origin": "http://example.test"})
        self.assertEqual(status, 200)
        self.assertEqual(harness.header(headers, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        self.assertIn(b"# TYPE tileproxy_http_requests_total counter\n", body)
        self.assertIsNone(harness.header(headers, "Access-Control-Allow-Origin"))
        status, headers, body = get(self.s.metrics_port, "/healthz")
        self.assertEqual((status, body), (200, b"ok"))
        # HEAD answers as GET does, without the body.
        for path, length in (("/healthz", lambda n: n == 2), ("/metrics", lambda n: n > 1000)):
            with self.subTest(method="HEAD", path=path):
                status, headers, body = get(self.s.metrics_port, path, method="HEAD")
                self.assertEqual((status, body), (200, b""))
                self.assertTrue(length(int(harness.header(headers, "Content-Length"))), headers)
        for method, path in (("GET", "/"), ("GET", "/metrics/"), ("GET", "/wmts/osm"), ("POST", "/metrics"),
                             ("HEAD", "/"), ("OPTIONS", "/metrics")):
            with self.subTest(method=method, path=path):
                self.assertEqual(get(self.s.metrics_port, path, method=method,
                                     headers={"Origin": "http://example.test"})[0], 404)
        # The tile port knows nothing of the metrics paths.
        self.assertEqual(self.s.request("GET", "/metrics")[0], 404)
        self.assertTrue(self.s.wait_stdout('"/metrics"'))
        time.sleep(0.3)  # room for a line that should not be there
        lines = self.s.stdout()[len(out):].splitlines()
        self.assertEqual(len(lines), 1, lines)  # the tile port's /metrics, nothing from the metrics port
        self.assertIn('"/metrics"', lines[0])
        self.assertEqual(self.s.stderr(), err)


class FirstScrape(unittest.TestCase):
    """Before any request: the request counters of the usual answers are there
    at 0, and every answer of the metrics port carries a Date, as a server
    with a clock gives one."""

    def test_usual_series_at_zero_and_dated_answers(self):
        with MetricsServer() as s:
            first = s.scrape()
            for route, code in (("tile", 200), ("tile", 404), ("tile", 500), ("terrain", 200), ("terrain", 304),
                                ("other", 404), ("other", 204)):
                key = 'tileproxy_http_requests_total{code="%d",route="%s"}' % (code, route)
                self.assertEqual(first.get(key), 0, key)
            for method, path in (("GET", "/metrics"), ("GET", "/healthz"), ("HEAD", "/metrics"), ("GET", "/nowhere")):
                with self.subTest(method=method, path=path):
                    _, headers, _ = get(s.metrics_port, path, method=method)
                    date = harness.header(headers, "Date")
                    self.assertIsNotNone(date, headers)
                    self.assertRegex(date, r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|"
                                           r"Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
                    sent = email.utils.parsedate_to_datetime(date).timestamp()
                    self.assertLess(abs(sent - time.time()), 5, date)


def _mount(*args):
    subprocess.run(["mount"] + list(args), check=True, capture_output=True)


def unmount_tiles(cwd):
    subprocess.run(["umount", os.path.join(cwd, "tiles")], check=True, capture_output=True)


class StoreWriteFailures(unittest.TestCase):
    """Each way the store can refuse a fetched tile: the client still gets it,
    and the failure is counted with its reason."""

    def run_case(self, reason, prepare, cleanup=None):
        s = MetricsServer(wait=False)
        try:
            prepare(s.cwd)
            s.wait_listening()
            status, _, body = s.request("GET", "/wmts/ostrel?x=40&y=1&z=5")
            self.assertEqual((status, len(body)), (200, 2000))
            after = s.scrape()
            for r in ("no_permission", "no_space", "other"):
                key = 'tileproxy_store_write_failures_total{reason="%s",source="ostrel"}' % r
                self.assertEqual(after[key], 1 if r == reason else 0, key)
            self.assertEqual(after[fetches("store_failed")], 1)
            self.assertEqual(after[fetches("stored")], 0)
            self.assertFalse(os.path.exists(os.path.join(s.cwd, "tiles", "ostrel", "tiles_v1", "5", "40", "1.png")))
        finally:
            if cleanup:
                cleanup(s.cwd)
            s.stop()

    def test_a_file_in_a_directorys_place(self):
        def prepare(cwd):
            os.makedirs(os.path.join(cwd, "tiles"))
            with open(os.path.join(cwd, "tiles", "ostrel"), "w") as f:
                f.write("not a directory")
        self.run_case("other", prepare)

    @unittest.skipIf(NO_NAMESPACES, "no private mount namespace: %s" % NO_NAMESPACES)
    def test_a_read_only_store(self):
        def prepare(cwd):
            tiles = os.path.join(cwd, "tiles")
            os.makedirs(tiles)
            _mount("--bind", tiles, tiles)
            _mount("-o", "remount,bind,ro", tiles)
        self.run_case("no_permission", prepare, unmount_tiles)

    @unittest.skipIf(NO_NAMESPACES, "no private mount namespace: %s" % NO_NAMESPACES)
    def test_a_full_store(self):
        def prepare(cwd):
            tiles = os.path.join(cwd, "tiles")
            os.makedirs(tiles)
            _mount("-t", "tmpfs", "-o", "size=64k", "tileproxy-full", tiles)
            os.makedirs(os.path.join(tiles, "ostrel", "tiles_v1", "5", "40"))
            try:
                with open(os.path.join(tiles, "filler"), "wb") as f:
                    while True:
                        f.write(b"\0" * 4096)
                        f.flush()
            except OSError:
                pass  # full
        self.run_case("no_space", prepare, unmount_tiles)


class Settings(unittest.TestCase):
    def refused(self, value, tile_port=None):
        s = harness.Server(env={"TILEPROXY_METRICS_ADDR": value}, port=tile_port, wait=False)
        try:
            code = s.proc.wait(10)
        finally:
            s.stop()
        return code, s.stdout(), s.stderr()

    def test_malformed_and_unbindable_addresses_stop_start_up(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        busy = taken.getsockname()[1]
        tile_port = harness.free_port()
        try:
            cases = [
                ("", "must be host:port"),
                ("9464", "must be host:port"),
                (":9464", "must be host:port"),
                ("localhost:9464", "must be host:port"),
                ("127.0.0.1:0", "must be host:port"),
                ("::1:9464", "must be host:port"),
                ("127.0.0.1:%d" % busy, "TILEPROXY_METRICS_ADDR: cannot listen on 127.0.0.1:%d: " % busy),
                ("127.0.0.1:%d" % tile_port, "TILEPROXY_METRICS_ADDR must not use the tile port %d" % tile_port),
            ]
            for value, message in cases:
                with self.subTest(value=value):
                    code, out, err = self.refused(value, tile_port)
                    self.assertEqual(code, 2, err)
                    self.assertIn(message, err)
                    self.assertTrue(err.startswith("tileproxy: TILEPROXY_METRICS_ADDR"), err)
                    self.assertNotIn("Port::", out)
        finally:
            taken.close()

    def test_unset_no_second_port(self):
        with harness.Server() as s:
            self.assertEqual(listening_ports(s.proc.pid), {s.port})
        with MetricsServer() as s:
            self.assertEqual(listening_ports(s.proc.pid), {s.port, s.metrics_port})


if __name__ == "__main__":
    unittest.main()
