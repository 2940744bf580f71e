"""TILEPROXY_HOT_TILES seen from outside: the same requests get the same
answers and console lines with hot files on as with them off; held files
really are held open; a tile or terrain file deleted or replaced on disk is
seen as such within about a second; a malformed setting stops start-up.
Run in private namespaces: ports of their own, and nothing can leave."""

import netns

SKIP = netns.enter()  # re-executes this script inside the namespaces

import os
import re
import unittest

from harness import Server, header, wait_until

T = 1700000000  # the fixtures' modification time
TILE = bytes(range(256)) * 12  # 3 KB
TERRAIN = bytes(range(200)) * 5
BOUNDARY = re.compile(rb"[0-9a-f]{60}")


def setUpModule():
    if SKIP:
        raise unittest.SkipTest(SKIP)


def put(base, rel, data, mtime=T):
    path = os.path.join(base, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))
    return path


def replace(path, data):
    """Puts new bytes in place the way a tool would: a new file renamed over the old."""
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.rename(path + ".new", path)


def build_tree(base):
    put(base, "tiles/osm/tiles_v1/3/4/5.png", TILE)
    put(base, "tiles/osm/tiles_v1/3/4/-2.png", TILE[::-1])
    put(base, "tiles/ostrel/tiles_v1/3/4/6.png", b"")  # an empty tile is a miss
    put(base, "tiles/tilesterrain/0/0/0.terrain", TERRAIN)
    put(base, "tiles/tilesterrain/layer.json", b'{"tilejson": "2.1.0"}')
    put(base, "tiles/tilesterrain/site/index.html", b"<!doctype html><p>terrain</p>")


LM = "Tue, 14 Nov 2023 22:13:20 GMT"  # T as an HTTP date
BEFORE = "Tue, 14 Nov 2023 22:13:19 GMT"
TERRAIN_PATH = "/terrain/tilesterrain/0/0/0.terrain"

# (method, path, request header fields); each is asked twice in a row, so the
# second asking meets a held file when hot files are on.
REQUESTS = [
    ("GET", "/wmts/osm?x=4&y=5&z=3", {}),
    ("GET", "/wmts/osm?x=4&y=-2&z=3", {"Origin": "http://example.test"}),
    ("GET", "/wmts/ostrel?x=4&y=6&z=3", {}),  # empty file: a miss, then a URL-parse 400
    ("GET", "/wmts/tianditu?x=4&y=5&z=19", {}),
    ("GET", "/wmts/nowhere?x=4&y=5&z=3", {}),
    ("HEAD", "/wmts/osm?x=4&y=5&z=3", {}),
    ("GET", TERRAIN_PATH, {}),
    ("HEAD", TERRAIN_PATH, {}),
    ("GET", TERRAIN_PATH, {"Range": "bytes=0-9"}),
    ("GET", TERRAIN_PATH, {"Range": "bytes=0-1,4-5"}),
    ("GET", TERRAIN_PATH, {"Range": "bytes=5000-"}),
    ("GET", TERRAIN_PATH, {"Range": "bytes=x"}),
    ("GET", TERRAIN_PATH, {"Range": "bytes=0-9", "If-Range": LM}),
    ("GET", TERRAIN_PATH, {"Range": "bytes=0-9", "If-Range": BEFORE}),
    ("GET", TERRAIN_PATH, {"If-Modified-Since": LM}),
    ("GET", TERRAIN_PATH, {"If-Unmodified-Since": BEFORE}),
    ("GET", TERRAIN_PATH, {"If-None-Match": "*"}),
    ("GET", TERRAIN_PATH, {"If-Match": '"x"'}),
    ("GET", "/terrain/tilesterrain/layer.json", {}),
    ("GET", "/terrain/tilesterrain/site/", {}),
    ("GET", "/terrain/tilesterrain/site/index.html", {}),
    ("GET", "/terrain/tilesterrain/0", {}),
    ("GET", "/terrain/tilesterrain/0/0/0.terrain/", {}),
    ("GET", "/terrain/tilesterrain/missing.terrain", {}),
    ("GET", "/terrain/tilesterrain/../../tiles/osm/tiles_v1/3/4/5.png", {}),
]


def answer(s, method, path, headers):
    """An answer with what differs from run to run taken out: the Date field
    and the random multipart boundary."""
    status, fields, body = s.request(method, path, headers)
    fields = [(k, BOUNDARY.sub(b"B", v.encode()).decode()) for k, v in fields if k.lower() != "date"]
    return status, fields, BOUNDARY.sub(b"B", body)


def log_lines(s):
    """Standard output without what differs from run to run: the port, and
    the request log lines' time stamp and duration."""
    out = []
    for line in s.stdout().splitlines():
        if line.startswith("Port:: "):
            line = "Port:: P"
        elif line.startswith("[TILEPROXY] "):
            fields = line.split("|")
            fields[0] = "[TILEPROXY] "
            if len(fields) > 2:
                fields[2] = " D "
            line = "|".join(fields)
        out.append(line)
    return out


def held_paths(s):
    """The files below the server's working directory it holds open now."""
    fd_dir = "/proc/%d/fd" % s.proc.pid
    paths = []
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith(os.path.realpath(s.cwd) + "/"):
            paths.append(os.path.relpath(target, os.path.realpath(s.cwd)))
    return sorted(paths)


class SameAnswers(unittest.TestCase):
    def test_every_answer_and_console_line_is_the_same_with_hot_files_on(self):
        results = {}
        for name, env in (("off", {}), ("on", {"TILEPROXY_HOT_TILES": "100"})):
            s = Server(env=env)
            try:
                build_tree(s.cwd)
                answers = []
                for method, path, headers in REQUESTS:
                    for _ in range(2):
                        answers.append(((method, path, headers), answer(s, method, path, headers)))
                # Each request's log line is written after its answer: wait for all.
                wanted = 2 * len(REQUESTS)
                self.assertTrue(wait_until(lambda: len([l for l in log_lines(s) if l.startswith("[TILEPROXY]")])
                                           >= wanted), s.stdout())
                results[name] = (answers, log_lines(s), s.stderr().splitlines(), held_paths(s))
            finally:
                s.stop()
        off, on = results["off"], results["on"]
        for (asked, got_off), (_, got_on) in zip(off[0], on[0]):
            self.assertEqual(got_on, got_off, asked)
        self.assertEqual(on[1], off[1])
        self.assertEqual(on[2], off[2])
        # Off, nothing stays open between requests; on, the files that were sent do.
        self.assertEqual(off[3], [])
        self.assertEqual(on[3], sorted(["tiles/osm/tiles_v1/3/4/5.png", "tiles/osm/tiles_v1/3/4/-2.png",
                                        "tiles/tilesterrain/0/0/0.terrain", "tiles/tilesterrain/layer.json",
                                        "tiles/tilesterrain/site/index.html"]))


class ChangesOnDisk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(env={"TILEPROXY_HOT_TILES": "100"})
        build_tree(cls.s.cwd)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def body_until(self, path, want, old):
        """Asks for path until its answer is want; every answer meanwhile is old."""
        seen = []

        def probe():
            got = self.s.request("GET", path)
            seen.append(got)
            return got[0] == want[0] and got[2] == want[1]

        self.assertTrue(wait_until(probe), "never saw the change; last answer %r" % (seen[-1][:1],))
        for status, fields, body in seen[:-1]:
            self.assertEqual((status, body), old)
            self.assertEqual(header(fields, "Content-Length"), str(len(old[1])))

    def test_held_files_deleted_or_replaced_on_disk_are_seen_within_a_second(self):
        osm = os.path.join(self.s.cwd, "tiles/ostrel/tiles_v1/1/1/1.png")
        terrain = os.path.join(self.s.cwd, "tiles/tilesterrain/1.terrain")
        cases = [
            # (route path, file, change, answer afterwards)
            ("/wmts/ostrel?x=1&y=1&z=1", osm, lambda p: replace(p, TILE[:2000]), (200, TILE[:2000])),
            ("/wmts/ostrel?x=1&y=1&z=1", osm, os.unlink, (400, b"")),  # a miss: no mirror to ask
            ("/terrain/tilesterrain/1.terrain", terrain, lambda p: replace(p, TERRAIN[:300]), (200, TERRAIN[:300])),
            ("/terrain/tilesterrain/1.terrain", terrain, os.unlink, (404, b"")),
        ]
        for path, file, change, after in cases:
            with self.subTest(path=path, after=after[0]):
                put(self.s.cwd, os.path.relpath(file, self.s.cwd), TILE)
                # Asked twice: the file is now held.
                self.assertTrue(wait_until(lambda: self.s.request("GET", path)[2] == TILE))
                self.assertEqual(self.s.request("GET", path)[2], TILE)
                change(file)
                self.body_until(path, after, (200, TILE))


    def test_held_files_rewritten_in_place_are_answered_as_they_are_at_once(self):
        # The same inode written again (as cp over it, > or unzip -o do),
        # shrinking and growing; each answer straight after the write must be
        # the new bytes under the new length, with no wait at all.
        cases = [("/wmts/osm?x=7&y=7&z=7", "tiles/osm/tiles_v1/7/7/7.png"),
                 ("/terrain/tilesterrain/7/7/7.terrain", "tiles/tilesterrain/7/7/7.terrain")]
        for path, rel in cases:
            with self.subTest(path=path):
                file = put(self.s.cwd, rel, TILE)
                self.assertEqual(self.s.request("GET", path)[2], TILE)
                self.assertEqual(self.s.request("GET", path)[2], TILE)  # held now
                inode = os.stat(file).st_ino
                for i in range(40):
                    size = 30000 - 7 * i if i % 2 else 1100 + 13 * i
                    data = bytes((i + k) % 251 for k in range(size))
                    with open(file, "wb") as f:  # truncated and written in place
                        f.write(data)
                    status, fields, body = self.s.request("GET", path)
                    self.assertEqual((status, header(fields, "Content-Length")), (200, str(size)), "rewrite %d" % i)
                    self.assertTrue(body == data, "rewrite %d: %d bytes, not the %d written" % (i, len(body), size))
                self.assertEqual(os.stat(file).st_ino, inode)
                self.assertIn(rel, held_paths(self.s))

    def test_a_held_file_another_program_keeps_open_for_writing_is_answered_as_it_is(self):
        # A file open for writing already when it is taken in can have no
        # lease (the kernel tells of writers only as they open it): written
        # through that same descriptor, growing and shrinking in place, each
        # answer is still the file as it is now.
        cases = [("/wmts/osm?x=8&y=8&z=8", "tiles/osm/tiles_v1/8/8/8.png"),
                 ("/terrain/tilesterrain/8/8/8.terrain", "tiles/tilesterrain/8/8/8.terrain")]
        for path, rel in cases:
            with self.subTest(path=path):
                file = put(self.s.cwd, rel, TILE)
                with open(file, "r+b", buffering=0) as writer:
                    self.assertEqual(self.s.request("GET", path)[2], TILE)
                    self.assertEqual(self.s.request("GET", path)[2], TILE)  # held now
                    self.assertIn(rel, held_paths(self.s))
                    for i in range(10):
                        size = 20000 - 11 * i if i % 2 else 1500 + 17 * i
                        data = bytes((3 * i + k) % 253 for k in range(size))
                        writer.seek(0)
                        writer.write(data)
                        writer.truncate(size)
                        status, fields, body = self.s.request("GET", path)
                        self.assertEqual((status, header(fields, "Content-Length")), (200, str(size)), "write %d" % i)
                        self.assertTrue(body == data, "write %d: %d bytes, not the %d written" % (i, len(body), size))


class MalformedSetting(unittest.TestCase):
    def test_a_malformed_value_names_the_setting_and_stops_start_up(self):
        for value in ("", "-1", "many", "1000001", "2.5"):
            with self.subTest(value=value):
                s = Server(env={"TILEPROXY_HOT_TILES": value}, wait=False)
                try:
                    s.proc.wait(10)
                    self.assertEqual(s.proc.returncode, 2)
                    # The process may end before its last bytes are read from the pipe.
                    self.assertTrue(s.wait_stderr("TILEPROXY_HOT_TILES"), s.stderr())
                    s.out.join(5)
                    self.assertNotIn("Port::", s.stdout())
                finally:
                    s.stop()


if __name__ == "__main__":
    unittest.main()
