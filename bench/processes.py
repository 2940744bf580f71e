"""Helpers the benchmark scripts share: CPU lists as taskset writes them, and
starting and stopping the servers they measure."""
import signal
import socket
import subprocess
import time


def cpus(cpu_list):
    """"0-3,6" -> {0, 1, 2, 3, 6}"""
    out = set()
    for part in cpu_list.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def wait_port(port, proc=None, timeout=20):
    """Waits until something listens on 127.0.0.1:port; raises when proc ends first or nothing does."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("the process for port %d ended with %s" % (port, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on port %d" % port)


def stop(proc):
    """SIGTERM, then SIGKILL after 10 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
