"""How requests are read off the wire: a body that arrives in a later read
than its head (announced or chunked) never changes the request it belongs
to, and the Host field is held to RFC 9112 section 3.2."""

import os
import socket
import time
import unittest

import harness
from harness import Server

TILE_A = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 20
TILE_B = b"\x89PNG\r\n\x1a\n" + bytes(reversed(range(256))) * 24


def plant(cwd, x, y, z, data):
    d = os.path.join(cwd, "tiles", "osm", "tiles_v1", str(z), str(x))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "%d.png" % y), "wb") as f:
        f.write(data)


def answers(data):
    """The (status, body) of each answer in data, which holds them back to back."""
    out = []
    while data:
        head, data = data.split(b"\r\n\r\n", 1)
        length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0][15:])
        out.append((int(head.split(b" ")[1]), data[:length]))
        data = data[length:]
    return out


def read_to_end(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def chunked(data):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


class BodyAfterHead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(wait=False)
        plant(cls.s.cwd, 500, 300, 10, TILE_A)
        plant(cls.s.cwd, 501, 301, 10, TILE_B)
        terrain = os.path.join(cls.s.cwd, "tiles", "tilesterrain")
        os.makedirs(terrain)
        with open(os.path.join(terrain, "layer.json"), "wb") as f:
            f.write(b'{"tilejson": "2.1.0"}')
        cls.s.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_a_later_body_leaves_the_request_as_it_came(self):
        tile = b"GET /wmts/osm?x=500&y=300&z=10 HTTP/1.1\r\nHost: x\r\n"
        other = b"GET /wmts/osm?x=501&y=301&z=10 XX"
        cases = [
            ("announced", tile + b"Content-Length: %d\r\n\r\n" % len(other), [other]),
            ("announced in pieces", tile + b"Content-Length: %d\r\n\r\n" % len(other), [other[:5], other[5:]]),
            ("chunked", tile + b"Transfer-Encoding: chunked\r\n\r\n", [chunked(other)]),
            ("chunked in pieces", tile + b"Transfer-Encoding: chunked\r\n\r\n",
             [chunked(other)[:7], chunked(other)[7:]]),
            ("a method in the body", tile + b"Content-Length: 40\r\n\r\n",
             [b"PUT /wmts/osm?x=501&y=301&z=10 HTTP/1.1"[:40].ljust(40, b"x")]),
            ("another route in the body", tile + b"Content-Length: 44\r\n\r\n",
             [b"GET /terrain/tilesterrain/layer.json HTTP/1."]),
            # A head that fills the first read's buffer to its end, then the body.
            ("a head of a whole buffer", tile + b"X-Fill: " + b"f" * (2048 - len(tile) - 8 - 2 - 24)
             + b"\r\nContent-Length: 33\r\n\r\n", [other]),
            ("a long head", tile + b"X-Fill: " + b"f" * 20000 + b"\r\nContent-Length: 33\r\n\r\n", [other]),
        ]
        for name, head, pieces in cases:
            with self.subTest(name):
                before = self.s.stdout().count('"/wmts/osm?x=500&y=300&z=10"')
                with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as c:
                    c.sendall(head)
                    for piece in pieces:
                        time.sleep(0.2)  # each piece in a read of its own
                        c.sendall(piece)
                    status, body = harness.read_answer(c)
                    self.assertIn(b" 200 ", status.split(b"\r\n")[0])
                    self.assertEqual(body, TILE_A)
                    # The connection goes on with the next request as usual.
                    c.sendall(b"GET /wmts/osm?x=501&y=301&z=10 HTTP/1.1\r\nHost: x\r\n\r\n")
                    _, body = harness.read_answer(c)
                    self.assertEqual(body, TILE_B)
                self.assertEqual(self.s.wait_count('GET      "/wmts/osm?x=500&y=300&z=10"', before + 1),
                                 before + 1)
        out = self.s.stdout()
        for wrong in ("PUT ", "/terrain/tilesterrain/layer.json", " 400 "):
            self.assertNotIn(wrong, out)

    def test_pipelined_requests_with_bodies_split_anywhere(self):
        body = b"0123456789" * 3
        one = b"POST /wmts/osm?x=500&y=300&z=10 HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n" + body
        two = b"PUT /p2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)
        three = b"GET /wmts/osm?x=501&y=301&z=10 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        stream = one + two + three
        for cut in (len(one) - 31, len(one) - 5, len(one) + 40, len(one) + len(two) - 3):
            with self.subTest(cut=cut):
                with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as c:
                    c.sendall(stream[:cut])
                    time.sleep(0.2)
                    c.sendall(stream[cut:])
                    got = answers(read_to_end(c))
                    self.assertEqual([status for status, _ in got], [404, 404, 200])
                    self.assertEqual(got[2][1], TILE_B)


class HostField(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(wait=False)
        plant(cls.s.cwd, 1, 2, 3, TILE_A)
        cls.s.wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_host_is_checked(self):
        tile = b"GET /wmts/osm?x=1&y=2&z=3 HTTP/1."
        cases = [
            ("no Host", tile + b"1\r\nAccept: */*\r\n\r\n", 400),
            ("two Host fields", tile + b"1\r\nHost: a\r\nHost: a\r\n\r\n", 400),
            ("an invalid Host", tile + b"1\r\nHost: a b\r\n\r\n", 400),
            ("a Host that is not host and port", tile + b"1\r\nHost: a:b\r\n\r\n", 400),
            ("HTTP/1.0 with two Host fields", tile + b"0\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("one Host", tile + b"1\r\nHost: tiles.example:21133\r\nConnection: close\r\n\r\n", 200),
            ("an IPv6 Host", tile + b"1\r\nHost: [::1]:21133\r\nConnection: close\r\n\r\n", 200),
            ("an empty Host", tile + b"1\r\nHost:\r\nConnection: close\r\n\r\n", 200),
            ("HTTP/1.0 without Host", tile + b"0\r\n\r\n", 200),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                answer = self.s.raw(request + b"GET /wmts/osm?x=1&y=2&z=3 HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(answer[:5], b"HTTP/")
                self.assertEqual(answer[8:13], b" %d " % status, answer[:80])
                # A refusal closes the connection: the request after it is never answered.
                self.assertEqual(answer.count(b"\r\n\r\n"), 1)
                if status == 400:
                    self.assertIn(b"Connection: close", answer)


if __name__ == "__main__":
    unittest.main()
