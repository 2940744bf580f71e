"""The flood suite of flood.py: both servers, every flood case, the slow console."""
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from processes import cpus, wait_port

HERE = os.path.dirname(os.path.abspath(__file__))
TILE = "/wmts/osm?x=1&y=2&z=3"
DESCRIPTORS = 2048
FLOOD, METRICS_FLOOD, VISITORS = 5000, 3000, 20
ORDINARY_PAUSE, ORDINARY_BASELINE = 0.005, 5.0  # seconds
# Both servers on cores of their own, the flood, the visitors and the ordinary
# client on the others, so that what is measured is the server's.
SERVER_CPUS = os.environ.get("BENCH_SERVER_CPUS", "0-3")
CLIENT_CPUS = os.environ.get("BENCH_CLIENT_CPUS", "4-%d" % (os.cpu_count() - 1))


NGINX_CONF = """worker_processes %(workers)d;
worker_rlimit_nofile %(fds)d;
daemon off;
pid %(work)s/nginx.pid;
error_log %(work)s/nginx-error.log;
events { worker_connections %(conns)d; }
http {
  access_log %(access)s;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  client_header_timeout 60s;
  types { image/png png; }
  server {
    listen 127.0.0.1:%(port)d backlog=4096;
    root %(work)s/tiles;
    location /wmts/osm { try_files /osm/tiles_v1/$arg_z/$arg_x/$arg_y.png =404; }
  }
}
"""


def free_port():
    """A port below the ephemeral range that no address holds: the servers
    bind every address, and floods elsewhere fill the ephemeral ports."""
    import random
    for _ in range(1000):
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET6) as s:
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("::", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        body += chunk
    return int(head.split(b" ")[1])


def visit(port, path=TILE, timeout=30, delay=0.0):
    """A fresh visitor: (seconds to its answer, status) or (None, error).
    delay: seconds between connecting and sending the request, as a client
    far away or busy takes."""
    t = time.time()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            if delay:
                time.sleep(delay)
            s.sendall(("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode())
            status = answer(s)  # the time is taken once the answer is in, not before
            return time.time() - t, status
    except OSError as e:
        return None, e.__class__.__name__


def open_flood(port, n, kind):
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.bind(("127.0.0.%d" % (2 + i % 8), 0))
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    stop = threading.Event()
    if kind == "drip":
        head = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % TILE).encode()

        def drip():
            for k in range(len(head)):
                for s in socks:
                    try:
                        s.send(head[k:k + 1])
                    except OSError:
                        pass
                if stop.wait(1.0):
                    return
        threading.Thread(target=drip, daemon=True).start()
    elif kind == "idle":
        req = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % TILE).encode()
        for s in socks:
            s.setblocking(True)
            s.settimeout(5)
            try:
                s.sendall(req)
                answer(s)
            except OSError:
                pass
    return socks, stop


def reconnector(index, n, kind, port, stop, ready, counts):
    """One process's share of a flood that comes back whenever it is closed:
    n connections from 127.0.0.<2+index>, each opened again as soon as the
    server closes it (or its connect fails). silent ones never send; drip
    ones send their head a byte a second; idle ones ask once, read the answer
    and idle on keep-alive. counts[index] is how often this process has
    connected."""
    import errno
    import select
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    req = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % TILE).encode()
    ep = select.epoll()
    socks = {}  # fd -> [socket, bytes of the head sent, answer bytes read]

    def connect():
        s = socket.socket()
        s.setblocking(False)
        s.bind(("127.0.0.%d" % (2 + index), 0))
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        socks[s.fileno()] = [s, 0, b""]
        ep.register(s.fileno(), select.EPOLLIN | select.EPOLLOUT | select.EPOLLRDHUP)
        counts[index] += 1
        return True

    def drop(fd):
        s = socks.pop(fd)[0]
        ep.unregister(fd)
        s.close()

    pending = 0  # connects that failed, tried again on the next round
    for _ in range(n):
        if not connect():
            pending += 1
    ready.put(index)
    last_drip = time.time()
    while not stop.is_set():
        for fd, ev in ep.poll(0.05):
            entry = socks.get(fd)
            if entry is None:
                continue
            s = entry[0]
            if ev & (select.EPOLLERR | select.EPOLLHUP | select.EPOLLRDHUP):
                drop(fd)
                pending += 1
                continue
            if ev & select.EPOLLIN:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    drop(fd)
                    pending += 1
                    continue
                entry[2] += data
            if ev & select.EPOLLOUT:
                if kind == "idle" and entry[1] == 0:
                    try:
                        s.send(req)
                        entry[1] = len(req)
                    except OSError:
                        pass
                ep.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
        while pending and connect():
            pending -= 1
        if kind == "drip" and time.time() - last_drip >= 1.0:
            last_drip = time.time()
            for fd, entry in list(socks.items()):
                if entry[1] < len(req):
                    try:
                        entry[0].send(req[entry[1]:entry[1] + 1])
                        entry[1] += 1
                    except OSError:
                        pass
    for fd in list(socks):
        drop(fd)


def reconnecting_flood(port, n, kind, processes=4):
    """A flood of n connections that reconnect whenever they are closed, from
    several processes; returns what stop_flood() ends."""
    import multiprocessing
    stop = multiprocessing.Event()
    ready = multiprocessing.Queue()
    counts = multiprocessing.Array("l", processes)
    procs = [multiprocessing.Process(target=reconnector,
                                     args=(i, n * (i + 1) // processes - n * i // processes, kind, port, stop, ready,
                                           counts), daemon=True)
             for i in range(processes)]
    for p in procs:
        p.start()
    for _ in procs:
        ready.get()
    return procs, stop, counts


def stop_flood(flood):
    procs, stop, _ = flood
    stop.set()
    for p in procs:
        p.join(10)
        if p.is_alive():
            p.terminate()


class SocketWatch:
    """The most client sockets a process held at once, sampled every 20 ms:
    all its sockets but the one it listens on."""

    def __init__(self, pid):
        self.pid, self.most, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        fd_dir = "/proc/%d/fd" % self.pid
        while not self.stop.wait(0.02):
            n = 0
            try:
                for name in os.listdir(fd_dir):
                    try:
                        if os.readlink(os.path.join(fd_dir, name)).startswith("socket:"):
                            n += 1
                    except OSError:
                        pass
            except OSError:
                return
            self.most = max(self.most, n - 1)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.most


def reconnecting_cases(work, binary, visitors=50):
    ceiling = DESCRIPTORS * 3 // 4
    print("reconnecting floods: %d connections opened again whenever closed, both servers with %d descriptors "
          "(tileproxy's ceiling %d); %d fresh visitors one after another, each asked to be answered within 1 s" % (
              FLOOD, DESCRIPTORS, ceiling, visitors))
    for kind, name in (("silent", "reconnecting silent"),
                       ("drip", "reconnecting drip"),
                       ("idle", "reconnecting idle keep-alive")):
        for server in ("tileproxy", "nginx"):
            s = Servers(work, binary)
            port = s.tp_port if server == "tileproxy" else s.ng_port
            pid = s.tp.pid if server == "tileproxy" else None
            try:
                o = Ordinary(port)
                flood = reconnecting_flood(port, FLOOD, kind)
                time.sleep(2)  # the flood at full churn
                watch = SocketWatch(pid) if pid else None
                before = sum(flood[2])
                t0 = time.time()
                # Visitors that send their request at once, then visitors that
                # send it a while after connecting (up to 150 ms), as one far
                # away or on a busy machine does.
                for label, delay in (("at once", lambda i: 0.0), ("within 150 ms", lambda i: 0.003 * (i % 50))):
                    times = [visit(port, timeout=5, delay=delay(i)) for i in range(visitors)]
                    within = sum(1 for t, st in times if t is not None and st == 200 and t <= 1.0)
                    failed = [st for t, st in times if t is None or st != 200]
                    report_visitors("%s, visitors sending %s" % (name, label), server, times)
                    print("  %-44s %-9s %d/%d within 1 s; %s" % (
                        "", server, within, visitors,
                        "failures: %s" % sorted(set(map(str, failed))) if failed else "no failure"))
                knocks = (sum(flood[2]) - before) / (time.time() - t0)
                print("  %-44s %-9s the flood reconnected %.0f times a second%s" % (
                    "", server, knocks,
                    "; at most %d sockets held (ceiling %d)" % (watch.finish(), ceiling) if watch else ""))
                print("  %-44s %-9s ordinary client: %s" % ("", server, o.finish()))
                stop_flood(flood)
            finally:
                s.stop()


def report_visitors(name, server, times):
    ok = [t for t, st in times if t is not None and st == 200]
    bad = len(times) - len(ok)
    if ok:
        print("  %-44s %-9s first answer: median %7.3f s  max %7.3f s  (%d/%d answered 200%s)" % (
            name, server, statistics.median(ok), max(ok), len(ok), len(times), ", %d not" % bad if bad else ""))
    else:
        print("  %-44s %-9s no visitor answered (%s)" % (name, server, times[:1]))


def fewer_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


class Servers:
    # The console to a file and nginx's access log on, as a service runs them.
    def __init__(self, work, binary, stdout=None, access=None, metrics=False):
        # A port picked free can be taken by someone else before the server binds it: pick again.
        for attempt in range(5):
            try:
                return self.start(work, binary, stdout, access, metrics)
            except RuntimeError:
                self.stop()
                if attempt == 4:
                    raise

    def start(self, work, binary, stdout, access, metrics):
        self.tp_port, self.ng_port, self.metrics_port = free_port(), free_port(), free_port()
        self.console = None
        if stdout is None:
            stdout = self.console = open(os.path.join(work, "tileproxy-console.log"), "ab")
        if access is None:
            access = os.path.join(work, "nginx-access.log")
        env = dict(os.environ, TILEPROXY_MODE="release")
        if metrics:
            env["TILEPROXY_METRICS_ADDR"] = "127.0.0.1:%d" % self.metrics_port
        self.tp = subprocess.Popen(["taskset", "-c", SERVER_CPUS, binary, "-port", str(self.tp_port)], cwd=work,
                                   env=env, stdout=stdout,
                                   stderr=subprocess.DEVNULL, preexec_fn=fewer_descriptors)
        workers = len(cpus(SERVER_CPUS))
        conf = os.path.join(work, "nginx-flood.conf")
        with open(conf, "w") as f:
            # worker_connections per worker; the descriptor limit per process, as tileproxy's.
            f.write(NGINX_CONF % dict(workers=workers, fds=DESCRIPTORS, conns=DESCRIPTORS * 3 // 4 // workers,
                                      work=work, access=access, port=self.ng_port))
        self.ng = subprocess.Popen(["taskset", "-c", SERVER_CPUS, "nginx", "-c", conf, "-p", work], stdout=stdout,
                                   stderr=subprocess.DEVNULL)
        wait_port(self.tp_port, proc=self.tp)
        wait_port(self.ng_port, proc=self.ng)
        if metrics:
            wait_port(self.metrics_port, proc=self.tp)

    def stop(self):
        for p in (self.tp, self.ng):
            p.terminate()
        for p in (self.tp, self.ng):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.console:
            self.console.close()


def flood_cases(work, binary):
    tile_port_cases(work, binary)
    metrics_port_case(work, binary)


class Ordinary:
    """An ordinary keep-alive client beside the flood: connected before it,
    a request every ORDINARY_PAUSE seconds; the latency of each answer."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.req = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % TILE).encode()
        self.lat, self.errors, self.stop = [], 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(ORDINARY_PAUSE):
            t = time.time()
            try:
                self.sock.sendall(self.req)
                answer(self.sock)
                self.lat.append(time.time() - t)
            except OSError:
                self.errors += 1
                return

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()
        lat = sorted(self.lat)
        if not lat:
            return "no answer (%d errors)" % self.errors
        q = lambda p: lat[min(len(lat) - 1, int(len(lat) * p))] * 1000
        return "p50 %6.2f ms  p99 %6.2f ms  (%d requests%s)" % (
            q(0.5), q(0.99), len(lat), ", closed" if self.errors else "")


def tile_port_cases(work, binary):
    print("flood: %d connections, both servers with %d descriptors; %d fresh visitors one after another;" % (
        FLOOD, DESCRIPTORS, VISITORS))
    print("  an ordinary keep-alive client, a request every %d ms, from before the flood to the last visitor" %
          (ORDINARY_PAUSE * 1000))
    for server in ("tileproxy", "nginx"):
        s = Servers(work, binary)
        port = s.tp_port if server == "tileproxy" else s.ng_port
        try:
            o = Ordinary(port)
            time.sleep(ORDINARY_BASELINE)
            print("  %-44s %-9s ordinary client: %s" % ("no flood", server, o.finish()))
        finally:
            s.stop()
    for kind, name in (("silent", "connections that never send a byte"),
                       ("drip", "connections sending their head a byte a second"),
                       ("idle", "idle keep-alive connections")):
        for server in ("tileproxy", "nginx"):
            s = Servers(work, binary)
            port = s.tp_port if server == "tileproxy" else s.ng_port
            try:
                o = Ordinary(port)
                socks, stop = open_flood(port, FLOOD, kind)
                report_visitors(name, server, [visit(port) for _ in range(VISITORS)])
                print("  %-44s %-9s ordinary client: %s" % ("", server, o.finish()))
                stop.set()
                for x in socks:
                    x.close()
            finally:
                s.stop()


def metrics_port_case(work, binary):
    s = Servers(work, binary, metrics=True)
    try:
        socks, _ = open_flood(s.metrics_port, METRICS_FLOOD, "silent")
        report_visitors("%d silent on the metrics port, then /healthz" % METRICS_FLOOD, "tileproxy",
                        [visit(s.metrics_port, "/healthz") for _ in range(VISITORS)])
        for x in socks:
            x.close()
    finally:
        s.stop()


def console_cases(work, binary, seconds):
    print("console read slowly: %d s of 8 keep-alive clients asking as fast as answered, a fresh visitor a second" %
          seconds)
    for rate, label in ((1024, "1 KB/s"), (200 * 1024, "200 KB/s")):
        for server in ("tileproxy", "nginx"):
            r, w = os.pipe()
            s = Servers(work, binary, stdout=w, access="/dev/stdout")
            os.close(w)
            port = s.tp_port if server == "tileproxy" else s.ng_port
            stop = threading.Event()

            def read_slowly():
                step = max(1, rate // 10)
                while not stop.is_set():
                    if not os.read(r, step):
                        return
                    time.sleep(0.1)
            threading.Thread(target=read_slowly, daemon=True).start()
            answers, lock = [], threading.Lock()

            def client():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=seconds + 30) as c:
                        req = ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % TILE).encode()
                        while not stop.is_set():
                            c.sendall(req)
                            answer(c)
                            with lock:
                                answers.append(time.time())
                except OSError:
                    pass
            clients = [threading.Thread(target=client, daemon=True) for _ in range(8)]
            start = time.time()
            for c in clients:
                c.start()
            fresh = []
            while time.time() - start < seconds:
                fresh.append(visit(port, timeout=30))
                time.sleep(1)
            stop.set()
            s.stop()
            os.close(r)
            with lock:
                marks = [start] + sorted(answers) + [start + seconds]
            gaps = max(b - a for a, b in zip(marks, marks[1:]))
            ok = [t for t, st in fresh if t is not None]
            print("  reader %-8s %-9s served %8.1f/s  longest gap %6.2f s  fresh visitors: %d/%d answered, max %s" % (
                label, server, len(answers) / seconds, gaps, len(ok), len(fresh),
                "%.2f s" % max(ok) if ok else "-"))


def main(args):
    binary = args[0] if args else os.path.join(HERE, "..", "build", "tileproxy")
    seconds = int(args[1]) if len(args) > 1 else 60
    cases = args[2] if len(args) > 2 else "all"  # "flood", "reconnect", "metrics", "console" or "all"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="tileproxy-flood.")
    try:
        tiles = os.path.join(work, "tiles", "osm", "tiles_v1", "3", "1")
        os.makedirs(tiles)
        with open(os.path.join(tiles, "2.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(20000))
        os.chmod(work, 0o755)
        for d, _, files in os.walk(work):
            os.chmod(d, 0o755)
            for x in files:
                os.chmod(os.path.join(d, x), 0o644)
        os.sched_setaffinity(0, cpus(CLIENT_CPUS))
        print("machine: %d CPUs, load %.1f; both servers on cores %s (nginx %d workers), the floods and clients on "
              "%s; a %d-byte incompressible tile; tileproxy's console to a file, nginx's access log to a file "
              "(the console cases: to a pipe read slowly)" % (
                  os.cpu_count(), os.getloadavg()[0], SERVER_CPUS, len(cpus(SERVER_CPUS)), CLIENT_CPUS, 20008))
        if cases in ("all", "flood"):
            flood_cases(work, os.path.abspath(binary))
        if cases == "metrics":
            metrics_port_case(work, os.path.abspath(binary))
        if cases in ("all", "reconnect"):
            reconnecting_cases(work, os.path.abspath(binary))
        if cases in ("all", "console"):
            console_cases(work, os.path.abspath(binary), seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
