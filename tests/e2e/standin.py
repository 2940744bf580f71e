"""Stand-in upstream tile services for end-to-end tests, to run inside the
private namespaces of netns.py: a TLS tile server on port 443 for every
public upstream name (certificate from a throw-away CA, trusted by the server
under test through SSL_CERT_FILE), the operator's mirror on plain HTTP, a real
SOCKS5 proxy (microsocks) on 127.0.0.1:1080, and a small HTTP forward proxy.

The tile servers answer by rule, looked up by the tile's x coordinate, and
record every request with its header names exactly as they arrived, and the
connection it came on. They close each connection after one answer, or, with
keep_alive set, keep it for the next request. Mirror is
the operator's mirror alone, on a free loopback port, for tests that need no
private namespace."""

import gzip
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse
import zlib

import netns

OSM_HOSTS = ["a.tile.openstreetmap.org", "b.tile.openstreetmap.org", "c.tile.openstreetmap.org"]
GOOGLE_CN_HOSTS = ["mt%d.google.cn" % i for i in range(4)]
GOOGLE_COM_HOSTS = ["mt%d.google.com" % i for i in range(4)]
TIANDITU_HOSTS = ["t%d.tianditu.gov.cn" % i for i in range(4)]
MIRROR_HOST = "mirror.tiles.test"
TLS_HOSTS = OSM_HOSTS + GOOGLE_CN_HOSTS + GOOGLE_COM_HOSTS + TIANDITU_HOSTS
ALL_HOSTS = TLS_HOSTS + [MIRROR_HOST]

SOCKS_PORT = 1080
PROXY_PORT = 3128


def tile_bytes(x, y, z, size):
    """The default body for a tile: recognisable and of the asked size."""
    unit = ("tile %d/%d/%d;" % (x, y, z)).encode()
    return (unit * (size // len(unit) + 1))[:size]


class Rule:
    """How the stand-in answers a tile. status: final status; size or body:
    the final body; content_type: None leaves the field out; redirects: that
    many 302s come first; cut: the body stops halfway and the connection
    closes; encoding: "gzip" or "deflate" sends the body encoded; delay:
    seconds to wait before answering; hold: a threading.Event the answer
    waits for (30 s at most). A 304 or 204 goes without a body."""

    def __init__(self, status=200, size=2000, body=None, content_type="image/png", redirects=0,
                 cut=False, encoding=None, delay=0.0, hold=None):
        self.status = status
        self.size = size
        self.body = body
        self.content_type = content_type
        self.redirects = redirects
        self.cut = cut
        self.encoding = encoding
        self.delay = delay
        self.hold = hold


class Recorded:
    def __init__(self, tls, local_port, method, target, version, headers, raw):
        self.tls = tls
        self.local_port = local_port
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # [(name, value)] exactly as received
        self.raw = raw
        self.resumed = None  # over TLS: whether the client resumed an earlier session
        self.connection = 0  # which connection it came on (numbered from 1 in order of arrival)
        self.turn = 0        # how many requests that connection had carried before

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def names(self):
        return [k for k, _ in self.headers]

    def host(self):
        return self.header("Host")

    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.target).query, keep_blank_values=True)

    def __repr__(self):
        return "<%s %s %s>" % (self.method, self.host(), self.target)


def coordinates(target):
    """(x, y, z) of a tile request: /z/x/y.png, or the query keys x, y and z (or l)."""
    parts = urllib.parse.urlsplit(target)
    m = re.match(r"^/(-?\d+)/(-?\d+)/(-?\d+)\.png$", parts.path)
    if m:
        return int(m.group(2)), int(m.group(3)), int(m.group(1))
    q = urllib.parse.parse_qs(parts.query)

    def num(key):
        try:
            return int(q[key][0])
        except (KeyError, ValueError, IndexError):
            return 0
    return num("x"), num("y"), num("z") if "z" in q else num("l")


def _read_head(conn, limit=65536):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > limit:
            return None
    return data[:data.index(b"\r\n\r\n") + 4]


def _parse_head(raw):
    lines = raw.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append((name, value.strip()))
    return method, target, version, headers


class _Listener(threading.Thread):
    def __init__(self, port, serve, ssl_context=None):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        self.ssl_context = ssl_context
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        try:
            conn.settimeout(30)
            if self.ssl_context is not None:
                conn = self.ssl_context.wrap_socket(conn, server_side=True)
            self.serve(conn, self.port, self.ssl_context is not None)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self.sock.close()


class RuleServer:
    """The answering side shared by the stand-in tile servers: one rule table
    (keyed by the tile's x) and one record of every request.

    keep_alive: answer without a close token and wait for the next request on
    the same connection. drop_kept: that many requests arriving on a connection
    that had answered before are read and left unanswered, and their connection
    closed (a source giving up on a kept connection just as it is used)."""

    keep_alive = False

    def __init__(self):
        self.rules = {}
        self.drop_kept = 0
        self._lock = threading.Lock()
        self._records = []
        self._connections = 0
        self._open = 0
        self._idle = {}  # connection number -> socket waiting for its next request

    def rule(self, x, **kw):
        self.rules[x] = Rule(**kw)

    def requests(self):
        with self._lock:
            return list(self._records)

    def clear(self):
        with self._lock:
            self._records.clear()

    def wait_requests(self, count, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.requests()) >= count:
                return self.requests()
            time.sleep(0.01)
        return self.requests()

    def open_connections(self):
        with self._lock:
            return self._open

    def idle_connections(self):
        with self._lock:
            return len(self._idle)

    def close_idle(self):
        """Closes every connection that waits for its next request, as a source
        does at its idle timeout. Returns how many."""
        with self._lock:
            idle = list(self._idle.values())
        for sock in idle:
            try:
                with socket.socket(fileno=os.dup(sock.fileno())) as twin:
                    twin.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return len(idle)

    def _serve(self, conn, port, tls):
        with self._lock:
            self._connections += 1
            self._open += 1
            number = self._connections
        try:
            turn = 0
            while True:
                if turn:
                    with self._lock:
                        self._idle[number] = conn
                try:
                    raw = _read_head(conn)
                finally:
                    with self._lock:
                        self._idle.pop(number, None)
                if raw is None:
                    return
                method, target, version, headers = _parse_head(raw)
                rec = Recorded(tls, port, method, target, version, headers, raw)
                rec.connection, rec.turn = number, turn
                if tls:
                    rec.resumed = conn.session_reused
                with self._lock:
                    self._records.append(rec)
                    dropped = turn > 0 and self.drop_kept > 0
                    if dropped:
                        self.drop_kept -= 1
                if dropped or not self._answer(conn, rec, tls) or not self.keep_alive:
                    return
                turn += 1
        finally:
            with self._lock:
                self._open -= 1

    def _answer(self, conn, rec, tls):
        """Answers one request; False when the connection can carry no other."""
        x, y, z = coordinates(rec.target)
        rule = self.rules.get(x, Rule())
        if rule.delay:
            time.sleep(rule.delay)
        if rule.hold is not None:
            rule.hold.wait(30)
        closing = "" if self.keep_alive else "Connection: close\r\n"

        hop = int(rec.query().get("hop", ["0"])[0])
        if hop < rule.redirects:
            parts = urllib.parse.urlsplit(rec.target)
            query = [(k, v) for k, v in urllib.parse.parse_qsl(parts.query, keep_blank_values=True) if k != "hop"]
            query.append(("hop", str(hop + 1)))
            location = "%s://%s%s?%s" % ("https" if tls else "http", rec.host(), parts.path,
                                         urllib.parse.urlencode(query))
            conn.sendall(("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n%s\r\n"
                          % (location, closing)).encode())
            return True

        body = rule.body if rule.body is not None else tile_bytes(x, y, z, rule.size)
        if rule.status in (204, 304):
            body = b""
        head = ["HTTP/1.1 %d %s" % (rule.status, "OK" if rule.status == 200 else "Stand-in")]
        if rule.content_type is not None:
            head.append("Content-Type: %s" % rule.content_type)
        if rule.encoding == "gzip":
            body = gzip.compress(body)
            head.append("Content-Encoding: gzip")
        elif rule.encoding == "deflate":
            body = zlib.compress(body)
            head.append("Content-Encoding: deflate")
        if rule.status not in (204, 304):
            head.append("Content-Length: %d" % len(body))
        if closing:
            head.append("Connection: close")
        data = ("\r\n".join(head) + "\r\n\r\n").encode()
        if rec.method != "HEAD":
            data += body[:len(body) // 2] if rule.cut else body
        conn.sendall(data)  # a cut body ends with the connection, short of its length
        return not rule.cut


class TileServers(RuleServer):
    """The TLS tile server on 443 and the mirror on mirror_port."""

    def __init__(self, workdir, mirror_port=80, tls_port=443):
        super().__init__()
        self.workdir = workdir
        self.ca_file = make_certificates(workdir, TLS_HOSTS)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(workdir, "server.pem"), os.path.join(workdir, "server.key"))
        self.tls = _Listener(tls_port, self._serve, ctx)
        self.mirror = _Listener(mirror_port, self._serve)

    def close(self):
        self.tls.close()
        self.mirror.close()


class Mirror(RuleServer):
    """The operator's mirror alone, on plain HTTP at a free loopback port: needs
    no private namespace. TILEPROXY_MIRROR_HOST is self.host."""

    def __init__(self):
        super().__init__()
        self.listener = _Listener(0, self._serve)
        self.port = self.listener.port
        self.host = "127.0.0.1:%d" % self.port

    def close(self):
        self.listener.close()


def make_certificates(workdir, names):
    """A throw-away CA and a server certificate for every name (wildcards one
    label up). Returns the CA file to trust."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=workdir, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tileproxy test CA")
    sans = sorted(set(names) | {"*." + n.split(".", 1)[1] for n in names})
    with open(os.path.join(workdir, "san.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in sans) + "\n")
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=tile stand-in")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return os.path.join(workdir, "ca.pem")


def _wait_port(port, timeout=5):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class Socks:
    """microsocks on 127.0.0.1:1080 (or port); stop() and start() for the proxy-down case."""

    def __init__(self, port=SOCKS_PORT):
        self.port = port
        self.proc = None
        self.start()

    def start(self):
        if self.proc is not None:
            return
        self.proc = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not _wait_port(self.port):
            raise RuntimeError("microsocks did not listen")

    def stop(self):
        if self.proc is None:
            return
        self.proc.kill()
        self.proc.wait()
        self.proc = None


class ForwardProxy:
    """A plain HTTP proxy: CONNECT tunnels and absolute-form requests. Records
    (method, target) of what it was asked."""

    def __init__(self, port=PROXY_PORT):
        self._lock = threading.Lock()
        self.seen = []
        self.listener = _Listener(port, self._serve)
        self.port = self.listener.port

    def _serve(self, conn, port, tls):
        raw = _read_head(conn)
        if raw is None:
            return
        method, target, version, headers = _parse_head(raw)
        with self._lock:
            self.seen.append((method, target))
        if method == "CONNECT":
            host, _, p = target.rpartition(":")
            upstream = socket.create_connection((host, int(p)), timeout=30)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            parts = urllib.parse.urlsplit(target)
            upstream = socket.create_connection((parts.hostname, parts.port or 80), timeout=30)
            origin = parts.path + ("?" + parts.query if parts.query else "")
            first, rest = raw.split(b"\r\n", 1)
            upstream.sendall(("%s %s %s\r\n" % (method, origin, version)).encode() + rest)
        with upstream:
            _relay(conn, upstream)

    def close(self):
        self.listener.close()


def _relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(30)


class Network:
    """Everything at once: host names, tile servers, mirror, SOCKS5 proxy.
    env() gives what the server under test needs to trust and find them."""

    def __init__(self, mirror_port=80):
        self.workdir = tempfile.mkdtemp(prefix="tileproxy-standin-")
        netns.map_hosts(ALL_HOSTS)
        self.tiles = TileServers(self.workdir, mirror_port=mirror_port)
        self.socks = Socks()
        self.mirror_host = MIRROR_HOST if mirror_port == 80 else "%s:%d" % (MIRROR_HOST, mirror_port)

    def env(self, **extra):
        env = {"SSL_CERT_FILE": self.tiles.ca_file, "TILEPROXY_MIRROR_HOST": self.mirror_host}
        env.update(extra)
        return env

    def close(self):
        self.socks.stop()
        self.tiles.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
