#!/usr/bin/env python3
"""Holds thousands of loopback TCP connections and keeps replacing them, so
that ephemeral ports on several loopback addresses come and go all the time:
the conditions under which a port found free a moment ago is taken by the
time a server binds it. Used to show that the test suite copes with that:

    python3 bench/churn_connections.py --connections 4000 --per-second 300 --seconds 1800 &
    make test BUILD_DIR=build JOBS=4

Every connection is between two sockets of this process (listeners on
127.0.0.1-127.0.0.4, clients bound to those addresses with an ephemeral
port); nothing leaves the machine. It stops by itself after --seconds, or on
SIGINT/SIGTERM, and prints one line of totals."""

import argparse
import errno
import random
import resource
import selectors
import signal
import socket
import sys
import time

ADDRESSES = ["127.0.0.%d" % i for i in range(1, 5)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--connections", type=int, default=4000, help="connections held at once")
    ap.add_argument("--per-second", type=int, default=300,
                    help="connections replaced per second (each leaves a port in TIME_WAIT for a minute)")
    ap.add_argument("--seconds", type=float, default=600, help="how long to run")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    need = 2 * args.connections + 64
    if need > hard:
        sys.exit("churn: %d connections need %d descriptors; the limit is %d" % (args.connections, need, hard))

    stop = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.append(True))

    sel = selectors.DefaultSelector()
    listeners = []
    for addr in ADDRESSES:
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((addr, 0))
        ls.listen(1024)
        ls.setblocking(False)
        sel.register(ls, selectors.EVENT_READ)
        listeners.append(ls)

    clients = []   # client sockets held open
    accepted = []  # the server ends, closed with their clients' turn
    opened = closed = failed = 0

    def accept_all():
        for key, _ in sel.select(timeout=0):
            while True:
                try:
                    conn, _ = key.fileobj.accept()
                except (BlockingIOError, InterruptedError):
                    break
                except OSError:
                    break
                accepted.append(conn)

    def open_one():
        nonlocal opened, failed
        listener = random.choice(listeners)
        c = socket.socket()
        try:
            # A client address of its own, so ports are taken on more than one address.
            c.bind((random.choice(ADDRESSES), 0))
            c.connect(listener.getsockname())
        except OSError as e:
            c.close()
            failed += 1
            if e.errno not in (errno.EADDRNOTAVAIL, errno.EADDRINUSE, errno.ECONNREFUSED, errno.EAGAIN):
                raise
            return
        clients.append(c)
        opened += 1

    def close_some(n):
        nonlocal closed
        for _ in range(min(n, len(clients))):
            i = random.randrange(len(clients))
            clients[i], clients[-1] = clients[-1], clients[i]
            clients.pop().close()
            closed += 1
        # The server ends go in the same measure; which ones does not matter.
        for _ in range(min(n, len(accepted))):
            accepted.pop(random.randrange(len(accepted))).close()

    deadline = time.time() + args.seconds
    tick = 0.05
    try:
        while not stop and time.time() < deadline:
            started = time.time()
            # Replace connections only once the full number is held.
            if len(clients) >= args.connections:
                close_some(int(args.per_second * tick))
            while len(clients) < args.connections and time.time() - started < tick:
                open_one()
                if len(clients) % 16 == 0:
                    accept_all()
            accept_all()
            rest = tick - (time.time() - started)
            if rest > 0:
                time.sleep(rest)
    finally:
        for c in clients + accepted + listeners:
            c.close()
    print("churn: opened %d, closed %d, failed %d, held at the end %d" % (opened, closed, failed, len(clients)))


if __name__ == "__main__":
    main()
