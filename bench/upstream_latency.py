"""Tile misses through a link with real latency, in private network and mount
namespaces (tests/e2e/netns.py): the public source names resolve to the
loopback address, where a relay (delay_relay.py) holds every byte half a round
trip in each direction in front of an HTTPS tile source (nginx, HTTP/2 and
HTTP/1.1 by ALPN, TLS 1.2 and 1.3, session tickets), and microsocks stands in
for the local SOCKS5 proxy. Tiles of real sizes (5-60 KB, incompressible).

  the source alone      one kept-alive HTTPS connection straight to the relay: the
                        source's own time for one tile at this round trip
  misses                one client asks MISSES distinct uncached tiles in turn over
                        one keep-alive connection; tileproxy with reuse off,
                        keepalive and http2, directly (tianditu) and through the
                        SOCKS5 proxy (google): per-miss p50/p99, tileproxy's CPU
                        per miss (all its threads), and what the source saw:
                        connections, full and resumed TLS handshakes per 100 misses
  instructions          user-space instructions per miss, counted by valgrind (callgrind), the
                        same on any machine: HTTPS direct, reuse off and keepalive, the
                        difference of a 32- and an 8-miss run over 24 (start-up cancels out)
  cold map view         48 distinct tiles asked by a browser-like client over 6
                        keep-alive connections, cold store or cache, time to the
                        last tile (median of VIEW_ROUNDS): tileproxy
                        (TILEPROXY_COALESCE=1; reuse off, keepalive, http2) against
                        nginx proxy_cache with an HTTPS upstream (its defaults, and
                        upstream keepalive 16), each of those as nginx 1.22 comes
                        (TLS up to 1.2 towards the upstream) and with
                        proxy_ssl_protocols TLSv1.3; and nginx with keep-alive
                        over the four hosts t0-t3 that tileproxy's server
                        counter turns through (one at random per request)

Usage: upstream_latency.py TILEPROXY_BIN WORKDIR SERVER_CPUS CLIENT_CPUS
Environment: BENCH_RTTS ("20 80"), BENCH_MISSES (100), BENCH_VIEW_ROUNDS (5), BENCH_VIEW_KINDS (every
kind of the cold view: a space-separated subset of off keepalive http2 nginx nginx-tls13 nginx-keepalive
nginx-keepalive-tls13 nginx-keepalive-4hosts nginx-keepalive-tls13-4hosts), BENCH_LATENCY_PARTS ("misses instructions view")."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import netns  # noqa: E402

SKIP = netns.enter()  # re-executes this script inside the namespaces
if SKIP:
    print("== upstream latency: skipped, " + SKIP)
    sys.exit(0)

import glob  # noqa: E402
import http.client  # noqa: E402
import math  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import ssl  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import standin  # noqa: E402
from processes import cpus, stop, wait_port  # noqa: E402
from instructions import totals as callgrind_total  # noqa: E402

bin_path, work, server_cpus, client_cpus = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
rtts = [float(r) for r in os.environ.get("BENCH_RTTS", "20 80").split()]
misses = int(os.environ.get("BENCH_MISSES", "100"))
view_rounds = int(os.environ.get("BENCH_VIEW_ROUNDS", "5"))
view_kinds = os.environ.get("BENCH_VIEW_KINDS", "off keepalive http2 nginx nginx-tls13 nginx-keepalive "
                                                "nginx-keepalive-tls13 nginx-keepalive-4hosts "
                                                "nginx-keepalive-tls13-4hosts").split()
parts = os.environ.get("BENCH_LATENCY_PARTS", "misses instructions view").split()
here = os.path.dirname(os.path.abspath(__file__))
work = os.path.join(work, "latency")
SOURCE_PORT, RELAY_PORT, TP_PORT, NG_PORT = 8443, 443, 29501, 29502
TOKEN = "0123456789abcdef0123456789abcdef"
ZOOM, X0, Y0 = 14, 13480, 6200
VIEW = 48





def make_tiles():
    """Every tile a run asks for, of real sizes: x from X0, y from Y0 up."""
    rng = random.Random(20270104)
    root = os.path.join(work, "source")
    sizes = []
    per_rtt = 21 + 6 * (misses + 1) + 84 + 7 * VIEW * view_rounds
    rows = per_rtt * len(rtts) // 64 + 2
    for x in range(X0, X0 + 64):
        os.makedirs(os.path.join(root, str(ZOOM), str(x)))
        for y in range(Y0, Y0 + rows):
            n = int(min(60000, max(5000, rng.lognormvariate(math.log(15000), 0.55))))
            sizes.append(n)
            with open(os.path.join(root, str(ZOOM), str(x), "%d.png" % y), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n" + rng.randbytes(n - 8))
    return root, sizes


class Tiles:
    """Hands out tiles no server has asked for yet, so every ask is a miss."""

    def __init__(self):
        self.next = 0

    def take(self, n):
        out = [(X0 + (self.next + i) % 64, Y0 + (self.next + i) // 64) for i in range(n)]
        self.next += n
        return out


def start_source(root, ca_dir):
    conf = os.path.join(work, "source.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes 2;
daemon off;
pid %(work)s/source.pid;
error_log %(work)s/source-error.log;
events { worker_connections 4096; }
http {
  log_format conns '$connection $connection_requests $ssl_session_reused $server_protocol $msec $host';
  access_log %(work)s/source-access.log conns;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 300s;
  default_type image/png;
  ssl_session_cache shared:SSL:10m;
  ssl_session_tickets on;
  server {
    listen 127.0.0.1:%(port)d ssl http2 reuseport;
    ssl_certificate %(ca)s/server.pem;
    ssl_certificate_key %(ca)s/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root %(root)s;
    location /DataServer { try_files /$arg_l/$arg_x/$arg_y.png =404; }
    location /vt { try_files /$arg_z/$arg_x/$arg_y.png =404; }
  }
}
""" % {"work": work, "port": SOURCE_PORT, "ca": ca_dir, "root": root})
    proc = subprocess.Popen(["taskset", "-c", client_cpus, "nginx", "-c", conf, "-p", work],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(SOURCE_PORT, proc)
    return proc


class SourceLog:
    """What the source saw since mark(): connections, and of them how many resumed a TLS session."""

    def __init__(self):
        self.path = os.path.join(work, "source-access.log")
        self.offset = 0

    def mark(self):
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def seen(self):
        time.sleep(0.2)  # nginx writes its line once the answer is out
        with open(self.path) as f:
            f.seek(self.offset)
            lines = [l.split() for l in f.read().splitlines() if l.strip()]
        first = {}
        for conn, n, reused, proto, *_ in lines:
            if n == "1":
                first[conn] = reused == "r"
        requests = len(lines)
        return requests, len(first), sum(1 for r in first.values() if r)


class Relay:
    def __init__(self, rtt_ms):
        self.count_file = os.path.join(work, "relay-count")
        self.proc = subprocess.Popen(["taskset", "-c", client_cpus, sys.executable, os.path.join(here, "delay_relay.py"),
                                      str(RELAY_PORT), str(SOURCE_PORT), str(rtt_ms), self.count_file])
        wait_port(RELAY_PORT, self.proc)
        time.sleep(0.1)

    def accepted(self):
        with open(self.count_file) as f:
            return int(f.read())

    def close(self):
        stop(self.proc)


def tianditu_path(x, y):
    return "/DataServer?T=img_w&x=%d&y=%d&l=%d&tk=%s" % (x, y, ZOOM, TOKEN)


def source_alone(ca_file, tiles, n=20):
    """Per-tile seconds over one kept HTTPS connection through the relay, the first (its handshake) left out."""
    ctx = ssl.create_default_context(cafile=ca_file)
    conn = http.client.HTTPSConnection("t0.tianditu.gov.cn", RELAY_PORT, context=ctx, timeout=30)
    times = []
    for x, y in tiles.take(n + 1):
        t0 = time.monotonic()
        conn.request("GET", tianditu_path(x, y))
        r = conn.getresponse()
        r.read()
        times.append(time.monotonic() - t0)
    conn.close()
    return times[1:]


def cpu_seconds(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def start_tileproxy(root, ca_file, mode, wrap=None):
    env = dict(os.environ, TILEPROXY_MODE="release", TILEPROXY_TIANDITU_TOKEN=TOKEN, TILEPROXY_COALESCE="1",
               SSL_CERT_FILE=ca_file)
    env.pop("TILEPROXY_UPSTREAM_REUSE", None)
    if mode != "off":
        env["TILEPROXY_UPSTREAM_REUSE"] = mode
    log = open(os.path.join(root, "tileproxy.log"), "wb")
    # BENCH_WRAP: a command the server runs under, e.g. "perf record --call-graph fp -o FILE".
    wrap = wrap or os.environ.get("BENCH_WRAP", "").split()
    proc = subprocess.Popen(["taskset", "-c", server_cpus] + wrap + [bin_path, "-port", str(TP_PORT)], cwd=root,
                            env=env, stdout=log, stderr=subprocess.STDOUT)
    wait_port(TP_PORT, proc)
    return proc


def fresh_root(name):
    root = os.path.join(work, name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    os.chmod(root, 0o755)
    return root


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def misses_row(label, key, mode, ca_file, tiles, relay, log, rtt):
    root = fresh_root("misses")
    proc = start_tileproxy(root, ca_file, mode)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", TP_PORT, timeout=60)
        # One tile first, so that the figures are of misses, not of the server's first fetch ever.
        asks = tiles.take(misses + 1)
        conn.request("GET", "/wmts/%s?x=%d&y=%d&z=%d" % (key, asks[0][0], asks[0][1], ZOOM))
        conn.getresponse().read()
        accepted0, cpu0 = relay.accepted(), cpu_seconds(proc.pid)
        log.mark()
        times, bad = [], 0
        for x, y in asks[1:]:
            t0 = time.monotonic()
            conn.request("GET", "/wmts/%s?x=%d&y=%d&z=%d" % (key, x, y, ZOOM))
            r = conn.getresponse()
            body = r.read()
            times.append(time.monotonic() - t0)
            bad += r.status != 200 or len(body) < 5000
        cpu = cpu_seconds(proc.pid) - cpu0
        conns = relay.accepted() - accepted0
        requests, tls_conns, resumed = log.seen()
        conn.close()
    finally:
        stop(proc)
    p50 = statistics.median(times)
    per100 = 100.0 / misses
    print("%-34s %8.1f %8.1f %6.2f %9.3f %7.0f %7.0f %7.0f  %s" % (
        label, p50 * 1000, pct(times, 0.99) * 1000, p50 / (rtt / 1000), cpu / misses * 1000, conns * per100,
        (tls_conns - resumed) * per100, resumed * per100, "-" if not bad else "%d bad answers" % bad))
    return p50, cpu / misses


def instructions_per_miss(mode, ca_file, tiles, low=8, high=32):
    """User-space instructions of tileproxy per HTTPS miss, all threads, by callgrind."""
    totals = []
    for n in (low, high):
        out = os.path.join(work, "callgrind-%s-%d.out" % (mode, n))
        root = fresh_root("instructions")
        proc = start_tileproxy(root, ca_file, mode, ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out])
        try:
            conn = http.client.HTTPConnection("127.0.0.1", TP_PORT, timeout=300)
            for x, y in tiles.take(n + 1):
                conn.request("GET", "/wmts/tianditu?x=%d&y=%d&z=%d" % (x, y, ZOOM))
                r = conn.getresponse()
                r.read()
                if r.status != 200:
                    raise RuntimeError("a miss under callgrind was answered %d" % r.status)
            conn.close()
        finally:
            stop(proc)
        totals.append(sum(callgrind_total(f) for f in glob.glob(out + "*")))
    return (totals[1] - totals[0]) / (high - low)


def browser(port, paths, results):
    """Six keep-alive connections, each taking the next tile as it is done with one."""
    lock = threading.Lock()
    queue = list(paths)
    problems = []

    def one():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            while True:
                with lock:
                    if not queue:
                        return
                    path = queue.pop(0)
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read()
                if r.status != 200 or len(body) < 5000:
                    problems.append("%s: %d" % (path, r.status))
        finally:
            conn.close()
    threads = [threading.Thread(target=one) for _ in range(6)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.append((time.monotonic() - t0, problems))


NGINX = """
worker_processes %(workers)d;
worker_rlimit_nofile 65536;
daemon off;
pid %(root)s/nginx.pid;
error_log %(root)s/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log %(root)s/nginx-access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  proxy_cache_path %(root)s/nginx-cache levels=1:2 keys_zone=tiles:64m max_size=10g inactive=1y use_temp_path=off;
  %(upstreams)s
  server {
    listen 127.0.0.1:%(port)d reuseport backlog=4096;
    location /wmts/tianditu {
      proxy_pass https://$tdt/DataServer?T=img_w&x=$arg_x&y=$arg_y&l=$arg_z&tk=%(token)s;
      proxy_set_header Host $tdt.tianditu.gov.cn;
      proxy_ssl_server_name on;
      proxy_ssl_name $tdt.tianditu.gov.cn;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate %(ca)s;
      %(protocols)s
      %(http11)s
      proxy_cache tiles;
      proxy_cache_key $arg_x/$arg_y/$arg_z;
      proxy_cache_valid 200 1y;
      proxy_cache_lock on;
    }
  }
}
"""


def nginx_upstreams(keepalive, hosts):
    """One upstream block per host: t0 alone (as a proxy of one host is set
    up), or t0 to t3 as tileproxy's server counter turns through them, each
    request to one of them at random (nginx has no counter to take them in turn)."""
    names = ["t%d" % i for i in range(hosts)]
    blocks = "".join("upstream %s { server %s.tianditu.gov.cn:443; %s }\n  " % (
        n, n, "keepalive 16;" if keepalive else "") for n in names)
    if hosts == 1:
        return blocks + "map $uri $tdt { default t0; }"
    shares = "".join("%.2f%% %s; " % (100.0 / hosts, n) for n in names[:-1])
    return blocks + 'split_clients "${request_id}" $tdt { %s* %s; }' % (shares, names[-1])


def start_nginx(root, ca_file, keepalive, tls13, hosts=1):
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX % {
            "workers": len(cpus(server_cpus)), "root": root, "port": NG_PORT, "token": TOKEN, "ca": ca_file,
            "upstreams": nginx_upstreams(keepalive, hosts),
            "http11": 'proxy_http_version 1.1; proxy_set_header Connection "";' if keepalive else "",
            "protocols": "proxy_ssl_protocols TLSv1.3;" if tls13 else ""})
    proc = subprocess.Popen(["taskset", "-c", server_cpus, "nginx", "-c", conf, "-p", root],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(NG_PORT, proc)
    return proc


def cold_view(ca_file, tiles, relay, log):
    kinds = [k[1:] for k in (("off", "tileproxy, reuse off (today)", "tp", "off"),
                             ("keepalive", "tileproxy, keepalive", "tp", "keepalive"),
                             ("http2", "tileproxy, http2", "tp", "http2"),
                             ("nginx", "nginx proxy_cache, defaults", "ng", (False, False)),
                             ("nginx-tls13", "nginx, + TLS 1.3 upstream", "ng", (False, True)),
                             ("nginx-keepalive", "nginx, upstream keepalive 16", "ng", (True, False)),
                             ("nginx-keepalive-tls13", "nginx, keepalive 16 + TLS 1.3", "ng", (True, True)),
                             # What tileproxy's server counter asks of it: the same four hosts.
                             ("nginx-keepalive-4hosts", "nginx, keepalive 16, t0-t3", "ng", (True, False, 4)),
                             ("nginx-keepalive-tls13-4hosts", "nginx, keepalive + TLS 1.3, t0-t3", "ng",
                              (True, True, 4)))
             if k[0] in view_kinds]
    results = {label: [] for label, _, _ in kinds}
    for r in range(view_rounds):
        order = kinds if r % 2 == 0 else list(reversed(kinds))
        for label, who, how in order:
            root = fresh_root("view")
            proc = start_tileproxy(root, ca_file, how) if who == "tp" else start_nginx(root, ca_file, *how)
            port = TP_PORT if who == "tp" else NG_PORT
            try:
                paths = ["/wmts/tianditu?x=%d&y=%d&z=%d" % (x, y, ZOOM) for x, y in tiles.take(VIEW)]
                accepted0 = relay.accepted()
                log.mark()
                out = []
                browser(port, paths, out)
                wall, problems = out[0]
                requests, conns, resumed = log.seen()
                results[label].append((wall, relay.accepted() - accepted0, conns - resumed, resumed, problems,
                                       requests))
            finally:
                stop(proc)
    print("%-34s %10s %10s %12s %8s %8s  %s" % ("", "last tile", "vs today", "connections", "full", "resumed",
                                               "notes"))
    today = statistics.median(w for w, *_ in results[kinds[0][0]]) if kinds[0][2] == "off" else None
    for label, _, _ in kinds:
        runs = results[label]
        wall = statistics.median(w for w, *_ in runs)
        problems = [p for run in runs for p in run[4]]
        note = "-" if not problems else "%d failed, e.g. %s" % (len(problems), problems[0])
        print("%-34s %8.0fms %9.2fx %12.0f %8.0f %8.0f  %s" % (
            label, wall * 1000, today / wall if today else 0, statistics.median(r[1] for r in runs),
            statistics.median(r[2] for r in runs), statistics.median(r[3] for r in runs), note))


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    os.sched_setaffinity(0, cpus(client_cpus))
    netns.map_hosts(standin.TLS_HOSTS)
    ca_dir = os.path.join(work, "ca")
    os.makedirs(ca_dir)
    ca_file = standin.make_certificates(ca_dir, standin.TLS_HOSTS)
    root, sizes = make_tiles()
    subprocess.run(["chmod", "-R", "a+rX", work], check=True)
    source = start_source(root, ca_dir)
    socks = standin.Socks()
    tiles = Tiles()
    log = SourceLog()
    print("== upstream misses through a delaying link")
    print("source:   nginx %s (HTTP/2 and HTTP/1.1 by ALPN, TLS 1.2/1.3, tickets) on cores %s; tiles %d-%d bytes, "
          "median %d" % (subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.split("/")[-1].strip(),
                         client_cpus, min(sizes), max(sizes), statistics.median(sizes)))
    print("link:     a relay delaying each direction by RTT/2, a connection's first bytes by one more RTT (its "
          "handshake); SOCKS5: microsocks on 127.0.0.1:1080, no delay in front of it")
    print("servers:  tileproxy (TILEPROXY_COALESCE=1) and nginx on cores %s; the client, relay, source and proxy on %s"
          % (server_cpus, client_cpus))
    print("misses:   %d distinct tiles in turn over one keep-alive client connection, after one warm-up fetch; "
          "CPU = tileproxy's, all threads" % misses)
    try:
        for rtt in rtts:
            relay = Relay(rtt)
            try:
                alone = source_alone(ca_file, tiles)
                print("== RTT %.0f ms: the source alone over a kept connection, p50 %.1f ms (%.2f RTT)" % (
                    rtt, statistics.median(alone) * 1000, statistics.median(alone) / (rtt / 1000)))
                print("%-34s %8s %8s %6s %9s %7s %7s %7s  %s" % ("misses, per miss", "p50 ms", "p99 ms", "RTTs",
                                                                 "CPU ms", "conns", "full", "resumed", "notes"))
                print("%-34s %8s %8s %6s %9s %7s %7s %7s" % ("", "", "", "", "", "/100", "/100", "/100"))
                for key, path in (("tianditu", "HTTPS direct"), ("google", "HTTPS via SOCKS5")):
                    for mode in ("off", "keepalive", "http2") if "misses" in parts else ():
                        misses_row("%s, %s" % (path, mode), key, mode, ca_file, tiles, relay, log, rtt)
                if "instructions" in parts and rtt == rtts[0]:  # the same at any round trip
                    counts = {mode: instructions_per_miss(mode, ca_file, tiles) for mode in ("off", "keepalive")}
                    print("-- user-space instructions per HTTPS miss (callgrind, all threads): off %.0f, keepalive "
                          "%.0f (%.0fx fewer)" % (counts["off"], counts["keepalive"],
                                                 counts["off"] / counts["keepalive"]))
                if "view" in parts:
                    print("-- cold map view: %d distinct tiles, 6 keep-alive client connections, median of %d rounds"
                          % (VIEW, view_rounds))
                    cold_view(ca_file, tiles, relay, log)
            finally:
                relay.close()
    finally:
        socks.stop()
        stop(source)


if __name__ == "__main__":
    main()
