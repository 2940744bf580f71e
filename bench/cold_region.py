"""A map page opened on a region nobody has visited, by many browsers at once:
CLIENTS clients each ask for the same TILES tiles in the same order (an 8x8
block at one zoom, one keep-alive connection each), against a cold store,
through a local upstream that answers each tile after an added latency (50 ms,
as a real source through the SOCKS5 proxy). Reports, per server, the upstream
fetches made and the wall time until every client has every tile (median of
ROUNDS rounds, each on a fresh store or cache):

  tileproxy, TILEPROXY_COALESCE=1             one fetch per tile, waiters woken when it ends
  tileproxy, coalescing off (reference)       every miss fetches
  nginx, proxy_cache_lock on                  one fetch per tile, waiters poll the lock

Usage: cold_region.py TILEPROXY_BIN WORKDIR SERVER_CPUS CLIENT_CPUS PORT_BASE
Environment: BENCH_ROUNDS (3), BENCH_COLD_CLIENTS (64), BENCH_COLD_LATENCY_MS (50)."""
import http.client
import http.server
import multiprocessing
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

from processes import cpus, stop, wait_port

bin_path, work, server_cpus, client_cpus, port_base = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
bin_path = os.path.realpath(bin_path)
rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
clients = int(os.environ.get("BENCH_COLD_CLIENTS", "64"))
latency = float(os.environ.get("BENCH_COLD_LATENCY_MS", "50")) / 1000
upstream_port, tp_port, ng_port = port_base, port_base + 1, port_base + 2

SIDE = 8  # an 8x8 block: 64 tiles
ZOOM, X0, Y0 = 14, 13480, 6200
TILES = [(X0 + i % SIDE, Y0 + i // SIDE) for i in range(SIDE * SIDE)]
rng = random.Random(20261219)
# Incompressible bodies of real tile sizes, behind the PNG signature.
BODIES = {t: b"\x89PNG\r\n\x1a\n" + rng.randbytes(rng.randint(5000, 60000)) for t in TILES}



class Upstream(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 4096

    def __init__(self, port):
        self.fetches = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", port), UpstreamHandler)


class UpstreamHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        tile = (int(q["x"][0]), int(q["y"][0]))
        with self.server.lock:
            self.server.fetches += 1
        time.sleep(latency)
        body = BODIES.get(tile, b"")
        # Head and body in one write, as a real tile server sends them: two
        # writes would meet Nagle's algorithm and the client's delayed ACK.
        head = ("HTTP/1.1 %s\r\nContent-Type: image/png\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                % ("200 OK" if body else "404 Not Found", len(body)))
        self.wfile.write(head.encode() + body)
        self.close_connection = True

    def log_message(self, *args):
        pass



def client(port, go, results):
    """One browser: its own process (no client waits on another's interpreter
    lock), started together with the others, reporting when it had every tile."""
    problems = []
    go.wait()  # a barrier: every client and the clock start together
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        for x, y in TILES:
            conn.request("GET", "/wmts/ostrel?x=%d&y=%d&z=%d" % (x, y, ZOOM))
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200 or body != BODIES[(x, y)]:
                problems.append("%d/%d: %d, %d bytes" % (x, y, resp.status, len(body)))
    except OSError as e:
        problems.append(repr(e))
    finally:
        conn.close()
    results.put((time.monotonic(), problems))


def one_round(upstream, port):
    """(upstream fetches, wall seconds, problems) of every client opening the region once."""
    with upstream.lock:
        upstream.fetches = 0
    go, results = multiprocessing.Barrier(clients + 1), multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(port, go, results)) for _ in range(clients)]
    for p in procs:
        p.start()
    go.wait()
    start = time.monotonic()
    ends, problems = [], []
    for _ in procs:
        end, ps = results.get()
        ends.append(end)
        problems += ps
    for p in procs:
        p.join()
    with upstream.lock:
        return upstream.fetches, max(ends) - start, problems


def start_tileproxy(root, coalesce):
    env = dict(os.environ, TILEPROXY_MODE="release", TILEPROXY_MIRROR_HOST="127.0.0.1:%d" % upstream_port,
               TILEPROXY_COALESCE="1" if coalesce else "0")
    for name in ("HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        env.pop(name, None)
    log = open(os.path.join(root, "tileproxy.log"), "wb")
    proc = subprocess.Popen(["taskset", "-c", server_cpus, bin_path, "-port", str(tp_port)], cwd=root, env=env,
                            stdout=log, stderr=subprocess.STDOUT)
    wait_port(tp_port, proc)
    return proc


def start_nginx(root):
    workers = len(cpus(server_cpus))
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes %(workers)d;
worker_rlimit_nofile 65536;
daemon off;
pid %(root)s/nginx.pid;
error_log %(root)s/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log %(root)s/nginx-access.log;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  proxy_cache_path %(root)s/nginx-cache levels=1:2 keys_zone=tiles:64m max_size=10g inactive=1y use_temp_path=off;
  server {
    listen 127.0.0.1:%(port)d reuseport backlog=4096;
    location /wmts/ostrel {
      proxy_pass http://127.0.0.1:%(upstream)d/vt?lyrs=y&hl=en-US&gl=US&x=$arg_x&y=$arg_y&z=$arg_z;
      proxy_cache tiles;
      proxy_cache_key $arg_x/$arg_y/$arg_z;
      proxy_cache_valid 200 1y;
      proxy_cache_lock on;
    }
  }
}
""" % {"workers": workers, "root": root, "port": ng_port, "upstream": upstream_port})
    proc = subprocess.Popen(["taskset", "-c", server_cpus, "nginx", "-c", conf, "-p", root],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(ng_port, proc)
    return proc



def main():
    os.sched_setaffinity(0, cpus(client_cpus))  # the clients and the upstream stay off the servers' cores
    upstream = Upstream(upstream_port)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    kinds = (("tileproxy, coalescing on", lambda root: start_tileproxy(root, True), tp_port),
             ("tileproxy, coalescing off", lambda root: start_tileproxy(root, False), tp_port),
             ("nginx, proxy_cache_lock on", start_nginx, ng_port))
    results = {label: [] for label, _, _ in kinds}
    for r in range(rounds):
        order = kinds if r % 2 == 0 else tuple(reversed(kinds))  # neither always meets a warmer machine
        for label, start, port in order:
            root = os.path.join(work, "cold-%d-%d" % (r, port))
            os.makedirs(root)
            os.chmod(root, 0o755)
            proc = start(root)
            try:
                results[label].append(one_round(upstream, port))
            finally:
                stop(proc)
                shutil.rmtree(root, ignore_errors=True)
    print("== cold region: %d clients x the same %d tiles in order, cold store, upstream +%d ms per answer"
          % (clients, len(TILES), latency * 1000))
    print("%-30s %16s %14s  %s" % ("", "upstream fetches", "wall seconds", "notes"))
    for label, _, _ in kinds:
        runs = results[label]
        fetches = statistics.median(f for f, _, _ in runs)
        wall = statistics.median(w for _, w, _ in runs)
        problems = [p for _, _, ps in runs for p in ps]
        note = "-" if not problems else "%d failed, e.g. %s" % (len(problems), problems[0])
        print("%-30s %16d %14.2f  %s" % (label, fetches, wall, note))


if __name__ == "__main__":
    main()
