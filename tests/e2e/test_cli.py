"""The command line, seen from outside: rejected argument vectors and help
requests (message line and usage listing on standard error, exit status 2,
no port line), and accepted ones (the port line, then serving or, when
listening fails, exit status 0)."""

import os
import select
import signal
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

    def start(self, args):
        p = subprocess.Popen([BIN] + list(args), cwd=self.tmp.name, env=env(), stdin=subprocess.DEVNULL,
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

    def test_port_above_65535_passes_then_exits_0(self):
        p = self.start(["-port", "70000"])
        out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(out, b"Port:: 70000\n")
        self.assertEqual(err, b"")

    def test_second_instance_on_a_taken_port_exits_0(self):
        _, port = self.serves(lambda port: ["-port", str(port)])
        second = self.start(["-port", str(port)])
        out, err = second.communicate(timeout=20)
        self.assertEqual(second.returncode, 0)
        self.assertEqual(out, b"Port:: %d\n" % port)
        self.assertEqual(err, b"")

    def test_termination_ends_with_status_2(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                p, _ = self.serves(lambda port: ["-port", str(port)])
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=10), 2)


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
