"""TILEPROXY_UPSTREAM_REUSE=http2 against a real HTTP/2 source (nghttpd, the
nghttp2 project's server, on 443 in private network and mount namespaces, with
a certificate from a throw-away CA): fetches to a host share one multiplexed
connection, directly and through the SOCKS5 proxy, and the request carries the
header profile with its names in lower case, the host as ":authority" and no
connection-specific field, as HTTP/2 requires."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import standin
from harness import Server

TOKEN = "0123456789abcdef0123456789abcdef"
DEADLINE = 30
TILE = standin.tile_bytes(1, 2, 3, 3000)
LINE = re.compile(r"^\[id=(\d+)\] \[\s*[\d.]+\] recv \(stream_id=(\d+)\) (:?[^:]+): (.*)$")


class Source:
    """nghttpd serving one tile under every path the tile flow asks for."""

    def __init__(self):
        self.workdir = tempfile.mkdtemp(prefix="tileproxy-h2-")
        self.ca_file = standin.make_certificates(self.workdir, standin.TLS_HOSTS)
        docs = os.path.join(self.workdir, "docs")
        for path in ("DataServer", "vt"):
            os.makedirs(docs, exist_ok=True)
            with open(os.path.join(docs, path), "wb") as f:
                f.write(TILE)
        self.log = open(os.path.join(self.workdir, "nghttpd.log"), "w+")
        self.proc = subprocess.Popen(["nghttpd", "-v", "-d", docs, "443", os.path.join(self.workdir, "server.key"),
                                      os.path.join(self.workdir, "server.pem")],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not standin._wait_port(443):
            raise RuntimeError("nghttpd did not listen")

    def requests(self):
        """[(connection id, {field: value})] of every request, in order."""
        with open(self.log.name) as f:
            text = f.read()
        streams = {}
        for line in text.splitlines():
            m = LINE.match(line)
            if m:
                streams.setdefault((int(m.group(1)), int(m.group(2))), []).append((m.group(3), m.group(4)))
        return [(conn, fields) for (conn, _), fields in streams.items()]

    def wait_requests(self, n):
        deadline = time.time() + DEADLINE
        while len(self.requests()) < n and time.time() < deadline:
            time.sleep(0.02)
        return self.requests()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.workdir, ignore_errors=True)


source = socks = None


def setUpModule():
    global source, socks
    if SKIP:
        raise unittest.SkipTest(SKIP)
    if shutil.which("nghttpd") is None:
        raise unittest.SkipTest("nghttpd (Debian's nghttp2-server) is not installed")
    netns.map_hosts(standin.TLS_HOSTS)
    source = Source()
    socks = standin.Socks()


def tearDownModule():
    if socks:
        socks.stop()
    if source:
        source.close()


def start():
    env = {"SSL_CERT_FILE": source.ca_file, "TILEPROXY_TIANDITU_TOKEN": TOKEN, "TILEPROXY_UPSTREAM_REUSE": "http2"}
    return Server(env=env)


def fetch(s, key, x):
    return s.request("GET", "/wmts/%s?x=%d&y=2&z=3" % (key, x))


class Http2(unittest.TestCase):
    def test_one_connection_per_host_and_the_profile_in_lower_case(self):
        for key, first_host in (("tianditu", "t0.tianditu.gov.cn"), ("google", "mt0.google.cn")):
            with self.subTest(key=key), start() as s:
                mark = len(source.requests())
                answers = [fetch(s, key, x) for x in range(10, 18)]
                self.assertEqual([(a[0], a[2]) for a in answers], [(200, TILE)] * 8)
                got = source.wait_requests(mark + 8)[mark:]
                hosts = [dict(fields)[":authority"] for _, fields in got]
                self.assertEqual(hosts[0], first_host)
                self.assertEqual(len(set(hosts)), 4)
                # One connection per host, each carrying that host's two fetches.
                self.assertEqual(len({conn for conn, _ in got}), 4)
                self.assertEqual(len({(conn, host) for (conn, _), host in zip(got, hosts)}), 4)
                for _, fields in got:
                    names = [n for n, _ in fields]
                    self.assertEqual(names, [":method", ":path", ":scheme", ":authority", "accept", "accept-encoding",
                                             "accept-language", "user-agent", "cache-control"])
                    self.assertEqual(dict(fields)["accept-encoding"], "gzip, deflate, br")

    def test_fetches_at_once_share_a_connection(self):
        with start() as s:
            mark = len(source.requests())
            results = []
            threads = [threading.Thread(target=lambda x=x: results.append(fetch(s, "tianditu", x)[0]))
                       for x in range(20, 32)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(DEADLINE)
            self.assertEqual(results, [200] * 12)
            got = source.wait_requests(mark + 12)[mark:]
            hosts = {(conn, dict(fields)[":authority"]) for conn, fields in got}
            # However the twelve spread over the rotation: a host, a connection.
            self.assertEqual(len({conn for conn, _ in hosts}), len({host for _, host in hosts}))


if __name__ == "__main__":
    unittest.main()
