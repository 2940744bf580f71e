"""`make run` as a person uses it: options through ARGS, the server in the
foreground of a terminal, Ctrl+C to stop it. The make under test is the
checkout's Makefile with this test's build directory."""

import os
import pty
import select
import shutil
import signal
import socket
import time
import unittest

import harness

ROOT = os.path.normpath(os.path.join(harness.HERE, "..", ".."))
BUILD_DIR = os.path.dirname(os.path.abspath(harness.BIN))


class Terminal:
    """make run on a pseudo-terminal of its own, as from an interactive shell."""

    def __init__(self, args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(ROOT)
                os.execvp("make", ["make", "--no-print-directory", "run", "BUILD_DIR=" + BUILD_DIR, "JOBS=2",
                                   "ARGS=" + args])
            finally:
                os._exit(127)
        self.output = b""
        self.status = None

    def read_until(self, needle, timeout):
        deadline = time.time() + timeout
        while needle.encode() not in self.output and time.time() < deadline:
            if not self._read(0.1):
                break
        return needle.encode() in self.output

    def _read(self, wait):
        if select.select([self.fd], [], [], wait)[0]:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # the terminal's other side is gone
                return False
            if not chunk:
                return False
            self.output += chunk
        return True

    def type(self, data):
        os.write(self.fd, data)

    def finish(self, timeout=30):
        """Reads to the end and returns make's wait status."""
        deadline = time.time() + timeout
        while time.time() < deadline and self._read(0.1):
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                break
        if self.status is None:
            try:
                _, self.status = os.waitpid(self.pid, 0 if time.time() < deadline else os.WNOHANG)
            except ChildProcessError:
                pass
        while self._read(0):
            pass
        os.close(self.fd)
        return self.status

    def text(self):
        return self.output.decode("utf-8", "replace")


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


@unittest.skipUnless(shutil.which("make"), "no make on PATH")
class MakeRun(unittest.TestCase):
    def start(self, args):
        term = Terminal(args)
        self.addCleanup(lambda: term.status is not None or self._kill(term))
        return term

    def _kill(self, term):
        os.killpg(os.getpgid(term.pid), signal.SIGKILL)
        term.finish(5)

    def test_ctrl_c_is_a_normal_stop(self):
        port = harness.free_port()
        term = self.start("-port %d -log-level debug" % port)
        self.assertTrue(term.read_until("Port:: %d" % port, 120), term.text())
        deadline = time.time() + 10
        while not listening(port) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(listening(port), term.text())
        term.type(b"\x03")
        status = term.finish()
        self.assertFalse(listening(port))
        # make ends through the interrupt itself, quietly: no "*** ... Error 2" line.
        self.assertNotIn("***", term.text())
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT
                        or os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (status, term.text()))

    def test_stopping_make_stops_the_server(self):
        # A termination request for make alone (a supervisor, `timeout make run`)
        # reaches the server, which must not stay behind.
        port = harness.free_port()
        term = self.start("-port %d" % port)
        self.assertTrue(term.read_until("Port:: %d" % port, 120), term.text())
        os.kill(term.pid, signal.SIGTERM)
        term.finish()
        deadline = time.time() + 5
        while listening(port) and time.time() < deadline:
            time.sleep(0.05)
        self.assertFalse(listening(port), term.text())

    def test_a_rejected_command_line_still_fails(self):
        term = self.start("-no-such-option")
        status = term.finish(120)
        self.assertIn("flag provided but not defined: -no-such-option", term.text())
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 2, (status, term.text()))
        self.assertIn("Error 2", term.text())


if __name__ == "__main__":
    unittest.main()
