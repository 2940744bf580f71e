"""TILEPROXY_TILE_MAX_AGE: "Cache-Control: public, max-age=N" on the tile
route's 200 answers (store hits and fresh fetches) and on nothing else; no
field at all without the setting; a malformed value stops start-up. Then the
point of it in a real browser: with the setting, reloading the Leaflet example
page asks the server for none of the tiles the browser already has; without
it, the reload asks for them again. Upstream is a stand-in mirror on loopback."""

import os
import tempfile
import time
import unittest

import harness
import standin
import test_examples

for _name in ("HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
    os.environ.pop(_name, None)

DAY = "public, max-age=86400"


class Field(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mirror = standin.Mirror()
        cls.mirror.rule(2, size=100)
        cls.mirror.rule(3, status=503)

    @classmethod
    def tearDownClass(cls):
        cls.mirror.close()

    def answers(self, env):
        """{request: Cache-Control value or None} for each kind of answer."""
        full = {"TILEPROXY_MIRROR_HOST": self.mirror.host}
        full.update(env)
        seen = {}
        with harness.Server(env=full) as s:
            os.makedirs(os.path.join(s.cwd, "tiles", "tilesterrain"))
            with open(os.path.join(s.cwd, "tiles", "tilesterrain", "layer.json"), "w") as f:
                f.write("{}")
            for label, path, status in (("fetched", "/wmts/ostrel?x=1&y=1&z=4", 200),
                                        ("hit", "/wmts/ostrel?x=1&y=1&z=4", 200),
                                        ("short body", "/wmts/ostrel?x=2&y=1&z=4", 404),
                                        ("upstream 503", "/wmts/ostrel?x=3&y=1&z=4", 503),
                                        ("unknown key", "/wmts/bing?x=1&y=1&z=4", 400),
                                        ("tianditu too deep", "/wmts/tianditu?x=1&y=1&z=19", 404),
                                        ("terrain", "/terrain/tilesterrain/layer.json", 200),
                                        ("not found", "/elsewhere", 404)):
                got, headers, _ = s.request("GET", path, headers={"Origin": "http://example.test"})
                self.assertEqual(got, status, label)
                seen[label] = harness.header(headers, "Cache-Control")
            self.assertTrue(s.wait_stdout("RESOURCE: {}"), s.stdout())  # the first one really was fetched
        return seen

    def test_only_the_tile_routes_200_answers_carry_it(self):
        for value, field in (("86400", DAY), ("0", "public, max-age=0"),
                             ("2147483648", "public, max-age=2147483648")):
            with self.subTest(value=value):
                seen = self.answers({"TILEPROXY_TILE_MAX_AGE": value})
                self.assertEqual(seen, {"fetched": field, "hit": field, "short body": None, "upstream 503": None,
                                        "unknown key": None, "tianditu too deep": None, "terrain": None,
                                        "not found": None})

    def test_unset_no_answer_carries_it(self):
        self.assertEqual(set(self.answers({}).values()), {None})

    def test_malformed_values_stop_start_up(self):
        for value in ("", "-1", "+5", "1d", "1.5", " 60", "2147483649", "99999999999999999999999"):
            with self.subTest(value=value):
                s = harness.Server(env={"TILEPROXY_TILE_MAX_AGE": value}, wait=False)
                try:
                    code = s.proc.wait(10)
                finally:
                    s.stop()
                self.assertEqual(code, 2)
                self.assertEqual(s.stderr(), 'tileproxy: TILEPROXY_TILE_MAX_AGE must be a whole number of seconds '
                                             'from 0 to 2147483648, not "%s"\n' % value)
                self.assertNotIn("Port::", s.stdout())


RELOADED_JS = "window.tileproxyFirstLoad === undefined"


class BrowserReload(unittest.TestCase):
    """The Leaflet page from a static server, tiles from tileproxy with every
    tile of the view in its store: load, then reload in the same browser."""

    @classmethod
    def setUpClass(cls):
        cls.chromium, cls.tmp, site_root = test_examples.browser_and_site("tileproxy-caching-")
        cls.store = os.path.join(cls.tmp.name, "store")
        os.makedirs(cls.store)
        test_examples.fill_store(cls.store, "osm", test_examples.MAX_ZOOM_FILLED)
        cls.site = test_examples.StaticSite(site_root)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        cls.tmp.cleanup()

    def wait_view(self, browser, extra=None):
        deadline = time.time() + 60
        while time.time() < deadline:
            if extra is None or browser.evaluate(extra):
                report = test_examples.read_report(browser.evaluate(test_examples.REPORT_JS))
                if report and report["done"]:
                    return report
            time.sleep(0.1)
        self.fail("the view never completed")

    def tile_requests(self, server):
        """The server's request log lines for tiles, once no more arrive."""
        count, last = -1, None
        while count != last:
            last = count
            time.sleep(0.5)
            count = sum(1 for line in server.stdout().splitlines() if '"/wmts/osm?' in line)
        return count

    def load_and_reload(self, env):
        """(tile requests for the first view, tile requests the reload added)."""
        with harness.Server(cwd=self.store, env=env) as server:
            profile = tempfile.mkdtemp(prefix="chromium-", dir=self.tmp.name)
            browser = test_examples.Browser(self.chromium, profile)
            try:
                browser.open("http://127.0.0.1:%d/leaflet.html?server=http://127.0.0.1:%d" %
                             (self.site.port, server.port))
                first = self.wait_view(browser)
                self.assertEqual(first["failed"], [], first["text"])
                before = self.tile_requests(server)
                browser.evaluate("window.tileproxyFirstLoad = true")
                browser.call("Page.reload", session=browser.session, ignoreCache=False)
                again = self.wait_view(browser, RELOADED_JS)
                self.assertEqual(again["failed"], [], again["text"])
                self.assertEqual(sorted(again["loaded"]), sorted(first["loaded"]))
                return before, self.tile_requests(server) - before
            finally:
                browser.close()

    def test_a_reload_asks_for_no_tile_it_has(self):
        first, reload = self.load_and_reload({"TILEPROXY_TILE_MAX_AGE": "86400"})
        self.assertGreaterEqual(first, 8)  # two rows of four tiles at least
        self.assertEqual(reload, 0)

    def test_without_the_setting_a_reload_asks_again(self):
        first, reload = self.load_and_reload({})
        self.assertGreaterEqual(reload, first // 2)


if __name__ == "__main__":
    unittest.main()
