"""TILEPROXY_UPSTREAM_REUSE against the real server and stand-in sources that
keep their connections (in private network and mount namespaces): unset or
off, one connection per fetch; keepalive (and http2 against a source without
HTTP/2), fetches to a host share kept connections, directly, through the
SOCKS5 proxy and over plain HTTP, with the header profile alone on the wire; a
source that closes after every answer still answers every fetch and its fresh
connections resume their TLS sessions; a kept connection the source closed
while idle, or as it was used, never costs a tile; the metrics count it all."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import threading
import time
import unittest

import harness
import standin
from harness import Server, refused

TOKEN = "0123456789abcdef0123456789abcdef"
DEADLINE = 30

net = None


def setUpModule():
    global net
    if SKIP:
        raise unittest.SkipTest(SKIP)
    net = standin.Network()
    net.tiles.keep_alive = True


def tearDownModule():
    if net:
        net.close()


def start(mode=None):
    env = net.env(TILEPROXY_TIANDITU_TOKEN=TOKEN)
    if mode is not None:
        env["TILEPROXY_UPSTREAM_REUSE"] = mode
    return Server(env=env, metrics=True)


def metric(s, name, source):
    return harness.metric(s.metrics_port, name, source=source)


def connections(s, source):
    return (metric(s, "tileproxy_upstream_connections_opened_total", source),
            metric(s, "tileproxy_upstream_connections_reused_total", source),
            metric(s, "tileproxy_upstream_retries_total", source))


def fetch(s, key, x, y=2, z=3):
    return s.request("GET", "/wmts/%s?x=%d&y=%d&z=%d" % (key, x, y, z))


def fetch_all(s, key, xs):
    """Each tile in turn: the rotation moves on with every answer."""
    return [fetch(s, key, x)[0] for x in xs]


def wait_for(condition, timeout=DEADLINE):
    deadline = time.time() + timeout
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.01)
    return True


STANDARD_PROFILE = [
    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,"
               "*/*;q=0.8,application/signed-exchange;v=b3;q=0.9"),
    ("Accept-Encoding", "gzip, deflate, br"),
    ("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6"),
    ("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/90.0.4430.85 Safari/537.36 Edg/90.0.818.46"),
    ("Connection", "keep-alive"),
    ("Cache-Control", "max-age=0"),
]


class Base(unittest.TestCase):
    def setUp(self):
        net.tiles.keep_alive = True
        net.tiles.drop_kept = 0
        net.tiles.rules.clear()
        # Whatever an earlier server kept is gone with it: start from no connection.
        self.assertTrue(wait_for(lambda: net.tiles.open_connections() == 0))
        self.mark = len(net.tiles.requests())

    def tearDown(self):
        net.tiles.keep_alive = True
        net.tiles.drop_kept = 0

    def upstream(self):
        return net.tiles.requests()[self.mark:]


class Off(Base):
    def test_unset_or_off_makes_one_connection_per_fetch(self):
        for mode in (None, "", "off"):
            with self.subTest(mode=mode), start(mode) as s:
                self.mark = len(net.tiles.requests())
                self.assertEqual(fetch_all(s, "tianditu", range(10, 18)) + fetch_all(s, "ostrel", (20, 21)), [200] * 10)
                got = self.upstream()
                self.assertEqual(len(got), 10)
                self.assertEqual(len({r.connection for r in got}), 10)
                # The profile's own token and the close token, as before.
                self.assertTrue(all(("Connection", "close") in r.headers for r in got))
                self.assertEqual([r.resumed for r in got if r.tls], [False] * 8)
                self.assertEqual(connections(s, "tianditu"), (8, 0, 0))
                self.assertEqual(connections(s, "ostrel"), (2, 0, 0))


class Kept(Base):
    def test_fetches_to_a_host_share_its_connections(self):
        # key, fetches, connections: one per host of the rotation (osm's letters a, b, c, a).
        cases = (("tianditu", 8, 4), ("google", 8, 4), ("osm", 8, 3), ("ostrel", 5, 1))
        for mode in ("keepalive", "http2"):
            for key, n, hosts in cases:
                with self.subTest(mode=mode, key=key), start(mode) as s:
                    self.mark = len(net.tiles.requests())
                    self.assertEqual(fetch_all(s, key, range(100, 100 + n)), [200] * n)
                    got = self.upstream()
                    self.assertEqual(len(got), n)
                    self.assertEqual(len({r.connection for r in got}), hosts)
                    self.assertEqual(len({(r.connection, r.host()) for r in got}), hosts)  # a connection, a host
                    self.assertEqual({r.version for r in got}, {"HTTP/1.1"})
                    self.assertTrue(all(r.header("Connection") != "close" for r in got))
                    if key != "osm":
                        for r in got:
                            self.assertEqual(sorted(r.headers), sorted(STANDARD_PROFILE + [("Host", r.host())]))
                    self.assertEqual(connections(s, key), (hosts, n - hosts, 0))
                    self.assertEqual(s.wait_count("RESOURCE: {} ", n), n)
                    self.assertEqual(s.stderr(), "")

    def test_a_source_that_closes_after_every_answer(self):
        net.tiles.keep_alive = False
        for key in ("tianditu", "google"):
            with self.subTest(key=key), start("keepalive") as s:
                self.mark = len(net.tiles.requests())
                self.assertEqual(fetch_all(s, key, range(200, 208)), [200] * 8)
                got = self.upstream()
                self.assertEqual(len({r.connection for r in got}), 8)
                # The second visit of each of the four hosts resumes the first one's session.
                self.assertEqual([r.resumed for r in got], [False] * 4 + [True] * 4)
                self.assertEqual(connections(s, key), (8, 0, 0))

    def test_a_connection_the_source_closed_while_idle(self):
        for key in ("tianditu", "google", "ostrel"):
            with self.subTest(key=key), start("keepalive") as s:
                self.mark = len(net.tiles.requests())
                self.assertEqual(fetch_all(s, key, range(300, 304)), [200] * 4)
                first = self.upstream()
                kept = len({r.connection for r in first})
                self.assertTrue(wait_for(lambda: net.tiles.idle_connections() == kept))
                net.tiles.close_idle()
                self.assertTrue(wait_for(lambda: net.tiles.open_connections() == 0))
                before = len(net.tiles.requests())
                self.assertEqual(fetch_all(s, key, range(304, 308)), [200] * 4)
                again = net.tiles.requests()[before:]
                self.assertEqual(len(again), 4)  # no request went to a closed connection
                self.assertGreater(min(r.connection for r in again), max(r.connection for r in first))
                self.assertEqual(len({r.connection for r in again}), kept)
                if key != "ostrel":
                    self.assertEqual([r.resumed for r in again], [True] * 4)
                self.assertEqual(connections(s, key)[2], 0)

    def test_a_kept_connection_dropped_as_it_is_used_costs_one_retry(self):
        for key, warm in (("ostrel", 1), ("tianditu", 4), ("google", 4)):
            with self.subTest(key=key), start("keepalive") as s:
                self.mark = len(net.tiles.requests())
                self.assertEqual(fetch_all(s, key, range(400, 400 + warm)), [200] * warm)
                net.tiles.drop_kept = 1
                status, _, body = fetch(s, key, 499)
                self.assertEqual(status, 200)
                self.assertEqual(len(body), 2000)
                last = self.upstream()[-2:]
                self.assertEqual([(r.turn > 0, r.target) for r in last], [(True, last[1].target), (False, last[1].target)])
                self.assertEqual(connections(s, key), (warm + 1, 1, 1))
                self.assertEqual(s.stderr(), "")

    def test_the_retry_takes_a_fresh_connection_when_another_is_kept(self):
        # Two fetches at once leave two kept connections to the mirror; the
        # source drops both as they are used. The retry must not try the second.
        net.tiles.rule(500, delay=0.3)
        net.tiles.rule(501, delay=0.3)
        with start("keepalive") as s:
            results = []
            threads = [threading.Thread(target=lambda x=x: results.append(fetch(s, "ostrel", x)[0])) for x in (500, 501)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(DEADLINE)
            self.assertEqual(results, [200, 200])
            self.assertEqual(len({r.connection for r in self.upstream()}), 2)
            self.assertTrue(wait_for(lambda: net.tiles.idle_connections() == 2))
            net.tiles.drop_kept = 2
            before = len(net.tiles.requests())
            self.assertEqual(fetch(s, "ostrel", 502)[0], 200)
            got = net.tiles.requests()[before:]
            self.assertEqual(got[-1].turn, 0)
            self.assertEqual(len(got), 2)  # one dropped, one answered on a connection of its own
            self.assertEqual(connections(s, "ostrel")[2], 1)


class Settings(unittest.TestCase):
    def test_anything_else_stops_start_up(self):
        for value in ("on", "KEEPALIVE", "keep-alive", "http/2", " keepalive", "1"):
            with self.subTest(value=value):
                code, out, err = refused({"TILEPROXY_UPSTREAM_REUSE": value}, DEADLINE)
                self.assertEqual(code, 2)
                self.assertEqual(err, 'tileproxy: TILEPROXY_UPSTREAM_REUSE must be off, keepalive or http2, '
                                      'not "%s"\n' % value)
                self.assertNotIn("Port::", out)


if __name__ == "__main__":
    unittest.main()
