"""Shared pieces of the end-to-end tests: start build/tileproxy in a scratch
working directory, wait until it listens, talk to it over real sockets."""

import os
import random
import re
import socket
import subprocess
import tempfile
import threading
import time
import http.client
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("TILEPROXY_BIN") or os.path.join(HERE, "..", "..", "build", "tileproxy")


SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer")


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A port that is free on every local address, as the server binds it
    (the IPv6 wildcard taking IPv4 too; the IPv4 wildcard where there is no
    IPv6): a port free on 127.0.0.1 alone may be held on another address.
    Taken from below the system's range for outgoing connections when there
    is room: on a busy machine tens of thousands of closed connections wait
    out TIME-WAIT on ports of that range, and each one keeps a server from
    binding its port."""
    def wildcard():
        try:
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            return s, "::"
        except OSError:
            return socket.socket(socket.AF_INET, socket.SOCK_STREAM), "0.0.0.0"

    low, _ = _ephemeral_range()
    if low > 11000:
        for _ in range(100):
            port = random.randrange(10000, low)
            s, host = wildcard()
            with s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the server binds
                try:
                    s.bind((host, port))
                except OSError:
                    continue
                return port
    s, host = wildcard()
    with s:
        s.bind((host, 0))
        return s.getsockname()[1]


class ClosedPort:
    """A port where nothing listens, held so for as long as the object lives:
    bound but never listening, so a connection there is refused and no other
    process can start listening on it meanwhile (a port merely found free can
    be taken by the next server that another test starts). Use with `with`."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("0.0.0.0", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def can_drop_privileges():
    """Whether without_privileges() can take root's powers away here: as root
    (or root of a user namespace), with setpriv."""
    if os.geteuid() != 0:
        return False
    probe = subprocess.run(without_privileges(["true"]), capture_output=True)
    return probe.returncode == 0


def without_privileges(command):
    """command run by root with no capability left (no passing of permission
    bits, no binding below port 1024), as a user without privileges would be,
    while keeping root's user id: a checkout in a directory only root may
    enter (root's home) stays reachable, which another user's would not be.
    Other users start command as it is."""
    if os.geteuid() != 0:
        return list(command)
    return ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"] + list(command)


def port_clash(port, stderr):
    """True when the server's standard error says it could not bind port
    because the port was taken (in debug mode the line carries a tag), on
    every address or on the one it was told to listen on."""
    return re.search(r"listen tcp (\S*):%d: bind: address already in use" % port, stderr) is not None


def wait_for_listener(proc, port, timeout=10, stderr=lambda: ""):
    """Waits until proc listens on port; raises when it ends first or never does."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited early (%s): %s" % (proc.returncode, stderr()))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                pass
        except OSError:
            time.sleep(0.02)
            continue
        # Someone answered; make sure it was this server and not another
        # process that took the port first (this one then ends at once).
        time.sleep(0.05)
        if proc.poll() is None:
            return
    raise RuntimeError("server did not listen on %d" % port)


def metrics_port_clash(stderr):
    """True when start-up was refused because the metrics port was taken."""
    return "TILEPROXY_METRICS_ADDR: cannot listen on " in stderr and "ddress already in use" in stderr


def start_listening(spawn, attempts=5, stderr=None, metrics_port=False):
    """Starts spawn(port) on a free port and waits until it listens: (process,
    port). A port picked by free_port() can be taken by another process before
    the server binds it: the server then says so on standard error and ends
    with status 1, and another port is picked. stderr() gives the server's
    standard error (all of it once the process has ended); without it the
    process's own stderr pipe is read."""
    def text(proc):
        if stderr is not None:
            return stderr()
        if proc.stderr is None:
            return ""
        data = proc.stderr.read()
        return data.decode("utf-8", "replace") if isinstance(data, bytes) else data

    for attempt in range(attempts):
        port = free_port()
        proc = spawn(port)
        try:
            wait_for_listener(proc, port, stderr=stderr or (lambda: ""))
            return proc, port
        except RuntimeError:
            if attempt == attempts - 1 or proc.poll() is None:
                raise
            said = text(proc)
            clash = proc.returncode == 1 and port_clash(port, said)
            # A metrics port found free can be taken too: spawn picks a new one each time.
            clash = clash or (metrics_port and proc.returncode == 2 and metrics_port_clash(said))
            if not clash:
                raise


class _Collector(threading.Thread):
    """Reads a stream to its end, keeping every byte."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.data = bytearray()
        self.lock = threading.Lock()
        self.start()

    def run(self):
        while True:
            chunk = self.stream.read1(65536) if hasattr(self.stream, "read1") else self.stream.read(65536)
            if not chunk:
                return
            with self.lock:
                self.data.extend(chunk)

    def text(self):
        with self.lock:
            return self.data.decode("utf-8", "replace")


class Server:
    """One running tileproxy. cwd defaults to a fresh temporary directory
    (the tile store and the terrain directory live below it)."""

    answered = 0  # answers request() has read (servers made without __init__ have it too)

    def __init__(self, args=None, env=None, cwd=None, port=None, mode="release", wait=True, preexec_fn=None,
                 command=None, metrics=False, pass_fds=()):
        """metrics: open the metrics port on a free loopback port (self.metrics_port).
        pass_fds: descriptors the server (or its command) inherits."""
        self.tmp = None
        if cwd is None:
            self.tmp = tempfile.TemporaryDirectory(prefix="tileproxy-e2e-")
            cwd = self.tmp.name
        self.cwd = cwd
        full_env = dict(os.environ)
        full_env.pop("TILEPROXY_MODE", None)
        if mode is not None:
            full_env["TILEPROXY_MODE"] = mode
        full_env.update(env or {})

        def spawn(chosen_port):
            self.port = chosen_port
            if metrics:
                # Two ports found free one after the other may be the same one.
                self.metrics_port = free_port()
                while self.metrics_port == chosen_port:
                    self.metrics_port = free_port()
                full_env["TILEPROXY_METRICS_ADDR"] = "127.0.0.1:%d" % self.metrics_port
            # command: how to start the server, before its options (the build's by default).
            argv = list(command or [BIN]) + ["-port", str(chosen_port)] + list(args or [])
            self.proc = subprocess.Popen(argv, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                                         pass_fds=pass_fds)
            self.out = _Collector(self.proc.stdout)
            self.err = _Collector(self.proc.stderr)
            return self.proc

        if port is not None or not wait:
            spawn(port or free_port())
            if wait:
                self.wait_listening()
        else:
            start_listening(spawn, stderr=self._stderr_so_far, metrics_port=metrics)

    def wait_listening(self, timeout=10):
        wait_for_listener(self.proc, self.port, timeout, self.stderr)

    def stdout(self):
        return self.out.text()

    def _stderr_so_far(self):
        """Standard error; all of it once the process has ended."""
        if self.proc.poll() is not None:
            self.err.join(5)
        return self.stderr()

    def stderr(self):
        return self.err.text()

    def wait_stdout(self, needle, timeout=5):
        """Waits until standard output holds needle (log lines are written after the answer)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.stdout():
                return True
            time.sleep(0.01)
        return False

    def wait_count(self, needle, n, timeout=5):
        """How often standard output holds needle, once it holds it n times or
        the timeout has passed (console lines reach the pipe a moment after
        the answers they belong to)."""
        deadline = time.time() + timeout
        while True:
            seen = self.stdout().count(needle)
            if seen >= n or time.time() >= deadline:
                return seen
            time.sleep(0.01)

    def wait_stderr(self, needle, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.stderr():
                return True
            time.sleep(0.01)
        return False

    def request(self, method, path, headers=None, body=None, timeout=30):
        """One request on a fresh connection: (status, headers as a list of pairs, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            hdrs = {"Host": "127.0.0.1:%d" % self.port}
            hdrs.update(headers or {})
            for k, v in hdrs.items():
                if v is not None:
                    conn.putheader(k, v)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            resp = conn.getresponse()
            data = resp.read()
            self.answered += 1
            return resp.status, resp.getheaders(), data
        finally:
            conn.close()

    def raw(self, data, timeout=5):
        """Sends raw bytes and returns everything the server sends until it closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    c = s.recv(65536)
                    if not c:
                        break
                    chunks.append(c)
            except socket.timeout:
                pass
            return b"".join(chunks)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for collector, pipe in ((self.out, self.proc.stdout), (self.err, self.proc.stderr)):
            collector.join(2)
            if not collector.is_alive():
                pipe.close()
        if self.tmp:
            self.tmp.cleanup()
        # A sanitizer build reports on standard error; any report fails the test that ran it.
        err = self.stderr()
        for marker in SANITIZER_MARKERS:
            if marker in err:
                raise AssertionError("sanitizer report from the server:\n" + err[-4000:])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def read_answer(sock):
    """One answer read from a raw socket: its head (status line and fields,
    without the empty line) and its body, as long as Content-Length says."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the server")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed by the server")
        body += chunk
    return head, body


def wait_until(probe, timeout=5.0, interval=0.01):
    """Polls probe until it gives a true value or timeout seconds pass; its
    last value (true when it became true in time)."""
    deadline = time.time() + timeout
    while True:
        value = probe()
        if value or time.time() >= deadline:
            return value
        time.sleep(interval)


_checks = {}


def undefined_behaviour_checks(binary=None):
    """Whether the binary carries UndefinedBehaviorSanitizer's checks. Their
    check of a virtual call needs a descriptor of its own, so a server whose
    descriptors have run out reports every such call as a fault there."""
    binary = binary or BIN
    if binary not in _checks:
        try:
            out = subprocess.run(["nm", binary], capture_output=True, text=True, timeout=60).stdout
        except (OSError, subprocess.TimeoutExpired):
            out = ""
        _checks[binary] = "__ubsan_handle_" in out
    return _checks[binary]


def wait_or_kill(proc, timeout):
    """Waits for a child process to end; kills it once timeout seconds have passed."""
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def preload_env(library):
    """Settings that preload library into the server. A dynamically linked
    AddressSanitizer runtime wants to be loaded first: told otherwise here."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": library, "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


def refused(env, timeout=60):
    """Starts the server with settings it must refuse: (exit status, standard
    output, standard error) once it has ended."""
    s = Server(env=env, wait=False)
    try:
        code = s.proc.wait(timeout)
    finally:
        s.stop()
    return code, s.stdout(), s.stderr()


def metric(port, name, **labels):
    """The value of one series on the metrics port (name with exactly these
    labels; none for a series without labels), or None when there is none."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    for line in text.splitlines():
        series, _, value = line.rpartition(" ")
        got, _, rest = series.partition("{")
        if got != name:
            continue
        pairs = dict(kv.split("=", 1) for kv in rest.rstrip("}").split(",")) if rest else {}
        if {k: v.strip('"') for k, v in pairs.items()} == labels:
            return float(value)
    return None


def header(headers, name):
    """First value of a header in a getheaders() list, or None."""
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


class ServerTestCase(unittest.TestCase):
    """A test class sharing one server, started once for the class.
    Set server_args (keyword arguments of Server) on the subclass to vary it."""

    server_args = {}

    @classmethod
    def setUpClass(cls):
        cls.s = Server(**cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()
