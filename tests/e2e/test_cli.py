"""The command line, seen from outside: rejected argument vectors and help
requests (message line and usage listing on standard error, exit status 2,
no port line), and accepted ones (the port line, then serving or, when
listening fails, one line naming the address and the reason on standard error
and exit status 1, in every run mode)."""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import BIN, free_port

USAGE_BODY = (
    "  -cache-limit value\n"
    "    \tthe memory size in bytes beyond which resources are not cached. Other memory units can be "
    "specified by suffixing the number with kB, MB, GB or TB (default 1.00MB)\n"
    "  -log-level value\n"
    "    \tlevel at which logging occurs. One of crit, err, notice, debug (default notice)\n"
    "  -port uint\n"
    "    \tthe port on which the server listens (default 21133)\n"
)


def usage(program):
    return ("Usage of %s:\n" % program) + USAGE_BODY


def env():
    e = dict(os.environ)
    e["TILEPROXY_MODE"] = "release"
    return e


class Scratch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tileproxy-cli-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()
            p.stderr.close()
        self.tmp.cleanup()

    def run_to_end(self, args, argv0=None):
        """Runs the program to its end: (exit status, stdout bytes, stderr bytes)."""
        argv = [argv0 or BIN] + list(args)
        r = subprocess.run(argv, executable=BIN, cwd=self.tmp.name, env=env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20)
        return r.returncode, r.stdout, r.stderr

    def start(self, args, extra_env=None):
        p = subprocess.Popen([BIN] + list(args), cwd=self.tmp.name, env=dict(env(), **(extra_env or {})),
                             stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def read_line(self, p, timeout=10):
        """The first line of standard output, read without blocking past timeout."""
        fd = p.stdout.fileno()
        data = b""
        deadline = time.time() + timeout
        while b"\n" not in data:
            left = deadline - time.time()
            if left <= 0:
                self.fail("no line on stdout; got %r" % data)
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                data += chunk
        return data


class RejectedCommandLines(Scratch):
    CASES = [
        (["-port", "-1"], 'invalid value "-1" for flag -port: parse error'),
        (["-port", "18446744073709551616"], 'invalid value "18446744073709551616" for flag -port: value out of range'),
        # Syntax comes before range: a long text that is no number is a parse error.
        (["-port", "99999999999999999999x"], 'invalid value "99999999999999999999x" for flag -port: parse error'),
        (["-port", "0xFFFFFFFFFFFFFFFFFg"], 'invalid value "0xFFFFFFFFFFFFFFFFFg" for flag -port: parse error'),
        (["-port", "1__99999999999999999999"],
         'invalid value "1__99999999999999999999" for flag -port: parse error'),
        (["-port", "0x1_0000_0000_0000_0000"],
         'invalid value "0x1_0000_0000_0000_0000" for flag -port: value out of range'),
        (["-port"], "flag needs an argument: -port"),
        (["-port=1", "--log-level"], "flag needs an argument: -log-level"),
        (["-x"], "flag provided but not defined: -x"),
        (["---port=1"], "bad flag syntax: ---port=1"),
        (["-log-level", "DEBUG"], 'invalid value "DEBUG" for flag -log-level: choose one of crit, err, notice, debug'),
        (["-cache-limit", "10kB"], 'invalid value "10kB" for flag -cache-limit: bad size suffix: kB'),
        (["-cache-limit", "MB"],
         'invalid value "MB" for flag -cache-limit: the size must be specified as a suffix e.g 5MB'),
        # A later bad occurrence rejects the line even after a good one.
        (["-cache-limit=5MB", "-cache-limit=-1MB"],
         'invalid value "-1MB" for flag -cache-limit: size cannot be negative'),
        ([b"-port=\xff\t"], 'invalid value "\\xff\\t" for flag -port: parse error'),
    ]

    def test_message_then_usage_and_status_2(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                status, out, err = self.run_to_end(args)
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode("utf-8"), message + "\n" + usage(BIN))

    def test_help_prints_usage_alone(self):
        for args in (["-help"], ["--help"], ["-h"], ["--h"], ["-h=1"], ["-port=1", "-help", "-x"]):
            with self.subTest(args=args):
                status, out, err = self.run_to_end(args)
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode("utf-8"), usage(BIN))

    def test_usage_names_the_program_as_invoked(self):
        for argv0 in ("./tileproxy", "tp", "/some/where/tileproxy"):
            with self.subTest(argv0=argv0):
                status, _, err = self.run_to_end(["-x"], argv0=argv0)
                self.assertEqual(status, 2)
                self.assertEqual(err.decode("utf-8"), "flag provided but not defined: -x\n" + usage(argv0))


class AcceptedCommandLines(Scratch):
    def serves(self, args_for):
        """Starts the server with the arguments args_for(port) for a free port;
        its port line shows that port and it listens there. (process, port)"""
        p, port = harness.start_listening(lambda port: self.start(args_for(port)))
        self.assertEqual(self.read_line(p), b"Port:: %d\n" % port)
        return p, port

    def test_reading_stops_at_first_non_option(self):
        self.serves(lambda port: ["-port=%d" % port, "extra", "-port=%d" % free_port()])

    def test_port_in_hexadecimal_and_other_options(self):
        self.serves(lambda port: ["--log-level", "debug", "-cache-limit=2TB", "-port", hex(port)])

    def test_double_dash_is_consumed(self):
        self.serves(lambda port: ["-port", "0o%o" % port, "--", "-x"])

    def test_no_arguments_show_the_default_port(self):
        p = self.start([])
        self.assertEqual(self.read_line(p), b"Port:: 21133\n")

    def test_port_zero_keeps_serving(self):
        p = self.start(["-port", "0"])
        self.assertEqual(self.read_line(p), b"Port:: 0\n")
        time.sleep(0.3)
        self.assertIsNone(p.poll())

    def test_termination_ends_with_status_2(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                p, _ = self.serves(lambda port: ["-port", str(port)])
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=10), 2)


def unprivileged_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


def held_port():
    """A socket listening on every local address, as the server would bind: (socket, port)."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("0.0.0.0", 0))
    s.listen(1)
    return s, s.getsockname()[1]


class ListenFailures(Scratch):
    """A server that cannot listen says where and why on standard error, in
    one line, and fails with status 1 after its port line, in every mode."""

    def run_in_mode(self, mode, args, unprivileged=False):
        e = env()
        e["TILEPROXY_MODE"] = mode
        command = harness.without_privileges([BIN]) if unprivileged else [BIN]
        r = subprocess.run(command + args, cwd="/", env=e, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=20)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_each_failure_in_each_mode(self):
        holder, taken = held_port()
        self.addCleanup(holder.close)
        cases = [
            # what, port, the line's text, run without privileges
            ("port taken", taken, "listen tcp :%d: bind: address already in use" % taken, False),
            ("port above 65535", 70000, "listen tcp: address 70000: invalid port", False),
        ]
        if unprivileged_port_start() > 80 and (os.geteuid() != 0 or harness.can_drop_privileges()):
            # Below the first unprivileged port, without the capability to bind there.
            cases.append(("no permission", 80, "listen tcp :80: bind: permission denied", True))
        for mode in ("release", "test", "debug"):
            for what, port, line, unprivileged in cases:
                with self.subTest(mode=mode, case=what):
                    status, out, err = self.run_in_mode(mode, ["-port", str(port)], unprivileged)
                    self.assertEqual(status, 1, err)
                    if mode == "debug":
                        self.assertEqual(err, "[TILEPROXY-debug] [ERROR] %s\n" % line)
                        self.assertIn("\nPort:: %d\n[TILEPROXY-debug] Listening and serving HTTP on :%d\n" % (port, port),
                                      out)
                    else:
                        self.assertEqual((out, err), ("Port:: %d\n" % port, line + "\n"))


def connects(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as c:
            c.settimeout(2)
            c.connect((host, port))
            return True
    except OSError:
        return False


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
            return True
    except OSError:
        return False


class ListenAddress(Scratch):
    """TILEPROXY_LISTEN_ADDR: the tile port on one address only."""

    def test_one_ipv4_address(self):
        with harness.Server(env={"TILEPROXY_LISTEN_ADDR": "127.0.0.1"}, mode="debug") as s:
            self.assertEqual(s.request("GET", "/wmts/nosuchsource")[0], 400)
            self.assertIn("[TILEPROXY-debug] Listening and serving HTTP on 127.0.0.1:%d\n" % s.port, s.stdout())
            # Loopback answers on all of 127/8: only the address named is served.
            self.assertFalse(connects("127.0.0.2", s.port))
            if has_ipv6_loopback():
                self.assertFalse(connects("::1", s.port))

    def test_one_ipv6_address(self):
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback here")
        port = free_port()
        p = self.start(["-port", str(port)], {"TILEPROXY_LISTEN_ADDR": "::1"})
        deadline = time.time() + 10
        while not connects("::1", port) and time.time() < deadline and p.poll() is None:
            time.sleep(0.02)
        self.assertTrue(connects("::1", port), p.poll())
        self.assertFalse(connects("127.0.0.1", port))
        self.assertEqual(self.read_line(p), b"Port:: %d\n" % port)

    def test_taken_address_says_which(self):
        holder, taken = held_port()
        self.addCleanup(holder.close)
        e = env()
        e["TILEPROXY_LISTEN_ADDR"] = "127.0.0.1"
        r = subprocess.run([BIN, "-port", str(taken)], env=e, cwd=self.tmp.name, capture_output=True, timeout=20)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "listen tcp 127.0.0.1:%d: bind: address already in use\n" % taken))

    def test_anything_but_an_address_stops_start_up(self):
        for value in ("", "localhost", "127.0.0.1:8080", "[::1]", "127.1", "0x7f.0.0.1", " 127.0.0.1", "::1%lo",
                      "256.0.0.1"):
            with self.subTest(value=value):
                e = env()
                e["TILEPROXY_LISTEN_ADDR"] = value
                r = subprocess.run([BIN], env=e, cwd=self.tmp.name, capture_output=True, timeout=20)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                 (2, b"", "tileproxy: TILEPROXY_LISTEN_ADDR must be an IPv4 or IPv6 address "
                                          "(127.0.0.1, ::1), not \"%s\"\n" % value))


class UnknownSettings(unittest.TestCase):
    """A TILEPROXY_ variable that names no setting is a likely typo: it is
    said on standard error with the nearest setting, its value never shown,
    and the server starts all the same."""

    def test_mistyped_setting_is_named_and_start_up_goes_on(self):
        with harness.Server(env={"TILEPROXY_HOT_TILE": "5000", "TILEPROXY_TIANDITU_TOKN": "f" * 32}) as s:
            status, _, _ = s.request("GET", "/wmts/nosuchsource")
            self.assertEqual(status, 400)
            lines = sorted(s.stderr().splitlines())
            self.assertEqual(lines, [
                "tileproxy: TILEPROXY_HOT_TILE is not a setting and is ignored; did you mean TILEPROXY_HOT_TILES?",
                "tileproxy: TILEPROXY_TIANDITU_TOKN is not a setting and is ignored; did you mean "
                "TILEPROXY_TIANDITU_TOKEN?",
            ])
            self.assertTrue(s.stdout().startswith("Port:: %d\n" % s.port), s.stdout())

    def test_known_names_say_nothing(self):
        with harness.Server(env={"TILEPROXY_HOT_TILES": "10", "TILEPROXY_ARGS": "-port 1"}) as s:
            self.assertEqual(s.request("GET", "/wmts/nosuchsource")[0], 400)
            self.assertEqual(s.stderr(), "")


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
