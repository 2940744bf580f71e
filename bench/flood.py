"""A connection flood against a running tileproxy, and an ordinary client
beside it: SILENT connections that never send a byte and SLOW ones that send
their heads a byte a second, while the ordinary client asks for stored tiles
on its keep-alive connection (opened before the flood) and on fresh ones.
Reports the ordinary client's latencies and statuses.

Usage: flood.py PORT TILE_PATH SILENT SLOW SECONDS
       flood.py suite [BIN] [CONSOLE_SECONDS] [all|flood|reconnect|metrics|console]

The suite starts tileproxy (build/tileproxy) and nginx itself, each with
2,048 descriptors, and reports for each flood case (5,000 connections that
send nothing, drip their heads a byte a second, or idle on keep-alive; 3,000
silent ones on tileproxy's metrics port) a fresh visitor's time to its first
answer, 20 visitors one after another; then the served rate, the longest gap
between answers and fresh visitors' times with the console (tileproxy's
standard output, nginx's access log) read at 1 KB/s and at 200 KB/s.
The flood comes from several processes (a process may hold only so many
descriptors), each from its own address 127.0.0.2 and up, so none runs out
of local ports."""
import multiprocessing
import resource
import select
import socket
import sys
import time

if sys.argv[1:2] != ["suite"]:
    port, path, silent, slow, seconds = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                                         float(sys.argv[5]))
    request = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode()
from flood_suite import answer  # noqa: E402  (one reader of an answer for both)

PER_PROCESS = 15000  # what one process's descriptor limit allows here


def flooder(index, n_silent, n_slow, until, ready):
    """One process's share: opens its connections from its own source address
    and drips the slow ones' heads a byte a second until `until`."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for _ in range(n_silent + n_slow):
        s = socket.socket()
        s.setblocking(False)
        s.bind(("127.0.0.%d" % (2 + index), 0))
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    ready.put(len(socks))
    slow_socks = socks[n_silent:]
    progress = [0] * len(slow_socks)
    while time.time() < until:
        for i, s in enumerate(slow_socks):
            if progress[i] < len(request):
                try:
                    s.send(request[progress[i]:progress[i] + 1])
                    progress[i] += 1
                except OSError:
                    pass
        time.sleep(1.0)
    for s in socks:
        s.close()


if __name__ == "__main__" and sys.argv[1:2] == ["suite"]:
    import flood_suite
    flood_suite.main(sys.argv[2:])
elif __name__ == "__main__":
    import threading
    # The ordinary client is busy from before the flood on: a keep-alive
    # connection that idles is the first to make room at the ceiling.
    ordinary = socket.create_connection(("127.0.0.1", port), timeout=10)
    flooding = threading.Event()
    stop = threading.Event()
    lat, statuses = [], {}

    def ordinary_client():
        global ordinary
        while not stop.is_set():
            t = time.time()
            try:
                ordinary.sendall(request)
                st = answer(ordinary)
            except OSError as e:
                st = "error:%s" % e.__class__.__name__
                try:
                    ordinary = socket.create_connection(("127.0.0.1", port), timeout=10)
                except OSError:
                    pass
            if flooding.is_set():
                lat.append(time.time() - t)
                statuses[st] = statuses.get(st, 0) + 1

    client = threading.Thread(target=ordinary_client)
    client.start()

    total = silent + slow
    procs = (total + PER_PROCESS - 1) // PER_PROCESS
    ready = multiprocessing.Queue()
    until = time.time() + seconds + 60
    t0 = time.time()
    workers = []
    for i in range(procs):
        a = silent * i // procs, silent * (i + 1) // procs
        b = slow * i // procs, slow * (i + 1) // procs
        w = multiprocessing.Process(target=flooder, args=(i, a[1] - a[0], b[1] - b[0], until, ready))
        w.start()
        workers.append(w)
    opened = sum(ready.get() for _ in workers)
    print("flood: %d silent + %d slow connections (%d opened) from %d processes in %.1fs" % (
        silent, slow, opened, procs, time.time() - t0))

    flooding.set()
    fresh_lat, fresh_fail = [], 0
    end = time.time() + seconds
    while time.time() < end:
        time.sleep(2)  # now and then a fresh connection, as a new visitor would open
        t = time.time()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=3) as f:
                f.settimeout(3)
                f.sendall(request)
                answer(f)
            fresh_lat.append(time.time() - t)
        except OSError:
            fresh_fail += 1
    stop.set()
    client.join()
    for w in workers:
        w.terminate()

    lat.sort()
    q = lambda p: lat[min(len(lat) - 1, int(len(lat) * p))] * 1000
    print("ordinary keep-alive client during the flood: %d requests in %.0fs, statuses %s" % (
        len(lat), seconds, statuses))
    print("  latency ms: p50 %.2f  p99 %.2f  max %.2f" % (q(0.5), q(0.99), lat[-1] * 1000))
    print("fresh connections during the flood: %d answered within 3 s, %d not" % (len(fresh_lat), fresh_fail))
