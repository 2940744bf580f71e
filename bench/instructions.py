#!/usr/bin/env python3
"""User-space instructions per browser-like stored-tile request, counted
exactly by valgrind (callgrind), so the figure holds on any machine.

The server runs under callgrind on one core, answers N requests for one stored
tile over one keep-alive connection, each with the ten fields a browser sends,
and stops; each request is sent once the server waits for it again. The per-request figure is the difference of a 2,500- and a
500-request run over 2,000: start-up, shut-down and the first request's warm-up
cancel out. With --split, the functions the difference goes to are listed too.

Usage: instructions.py [--bin build/tileproxy] [--split] [--low 500] [--high 2500]
Builds nothing; needs valgrind (callgrind_annotate for --split)."""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TILE_PATH = "/wmts/osm?x=0&y=0&z=1"
BROWSER_FIELDS = (
    "Host: 127.0.0.1\r\n"
    "Accept: image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
    "Cache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "Pragma: no-cache\r\n"
    "Referer: http://localhost:8080/map.html\r\n"
    "Sec-Fetch-Dest: image\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36\r\n"
)
REQUEST = ("GET %s HTTP/1.1\r\n%s\r\n" % (TILE_PATH, BROWSER_FIELDS)).encode()
PAUSE = 0.004  # seconds between an answer and the next request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(server, port, deadline):
    """A connection to the server; None when it ended first (its port was taken)."""
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=300)
        except OSError:
            if server.poll() is not None:
                return None
            if time.monotonic() > deadline:
                raise SystemExit("instructions: the server never listened on port %d" % port)
            time.sleep(0.1)


def read_answer(conn, buf):
    """Reads one answer (head and Content-Length body); returns (status, rest of buf)."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            raise SystemExit("instructions: the server closed the connection")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    length = int(m.group(1)) if m else 0
    while len(buf) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise SystemExit("instructions: the answer was cut short")
        buf += chunk
    return status, buf[length:]


def run(binary, work, requests):
    """Serves `requests` requests under callgrind; returns the callgrind output file."""
    out = os.path.join(work, "callgrind.%d.out" % requests)
    env = dict(os.environ, TILEPROXY_MODE="release")
    for _ in range(5):
        port = free_port()
        with open(os.path.join(work, "console.log"), "w") as console:
            # One core: one serving thread, as valgrind runs one thread at a time anyway.
            server = subprocess.Popen(
                ["taskset", "-c", "0", "valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                 binary, "-port", str(port)],
                cwd=work, env=env, stdout=console, stderr=subprocess.STDOUT)
        try:
            conn = connect(server, port, time.monotonic() + 600)
            if conn is None:
                continue  # someone else took the port first: another one
            buf = b""
            with conn:
                for _ in range(requests):
                    # As a browser's next request comes: after the server has
                    # gone back to waiting on the connection. Sent at once, it
                    # would find the request there sometimes and sometimes not,
                    # and the count would move by a thousand from run to run.
                    time.sleep(PAUSE)
                    conn.sendall(REQUEST)
                    status, buf = read_answer(conn, buf)
                    if status != 200:
                        raise SystemExit("instructions: a stored tile was answered with %d" % status)
            server.send_signal(signal.SIGINT)
            server.wait(timeout=120)
            return out
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
    raise SystemExit("instructions: the server could not listen")


def totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise SystemExit("instructions: no totals in " + path)


def per_function(path):
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--auto=no", "--threshold=100", path],
                          capture_output=True, text=True, check=True).stdout
    counts = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(\S.*)$", line)
        if not m or "PROGRAM TOTALS" in line or m.group(2).startswith(("=>", "events")):
            continue
        name = re.sub(r" \[[^\]]*\]$", "", m.group(2))
        counts[name] = counts.get(name, 0) + int(m.group(1).replace(",", ""))
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default="build/tileproxy")
    ap.add_argument("--low", type=int, default=500)
    ap.add_argument("--high", type=int, default=2500)
    ap.add_argument("--split", action="store_true", help="list where the instructions go")
    args = ap.parse_args()
    binary = os.path.realpath(args.bin)
    if not shutil.which("valgrind"):
        raise SystemExit("instructions: valgrind is not installed")
    work = tempfile.mkdtemp(prefix="tileproxy-instr.")
    try:
        tile = os.path.join(work, "tiles", "osm", "tiles_v1", "1", "0", "0.png")
        os.makedirs(os.path.dirname(tile))
        with open(tile, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(15000))
        low = run(binary, work, args.low)
        high = run(binary, work, args.high)
        n = args.high - args.low
        per = (totals(high) - totals(low)) / n
        print("instructions per browser-like stored-tile request: %.0f  (callgrind, difference of a %d- and a "
              "%d-request run over one keep-alive connection)" % (per, args.high, args.low))
        if args.split:
            a, b = per_function(low), per_function(high)
            diff = {k: (b.get(k, 0) - a.get(k, 0)) / n for k in set(a) | set(b)}
            for name, count in sorted(diff.items(), key=lambda kv: -kv[1])[:30]:
                if count >= 20:
                    print("%8.0f  %s" % (count, name[:150]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
