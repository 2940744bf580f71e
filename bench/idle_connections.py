"""Opens N idle keep-alive connections (each after one request for PATH) and
reports the server's resident memory and thread count.
Usage: idle_connections.py PORT N PID [PATH]"""
import socket
import sys
import time

port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
path = sys.argv[4] if len(sys.argv) > 4 else "/wmts/osm?x=0&y=0&z=8"


def status(field):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return line.split(":", 1)[1].strip()


before = status("VmRSS"), status("Threads")
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path.encode())
    socks.append(s)
for s in socks:
    s.settimeout(5)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
time.sleep(1)
after = status("VmRSS"), status("Threads")
print("before: rss %s, threads %s" % before)
print("with %d idle connections: rss %s, threads %s" % (n, after[0], after[1]))
for s in socks:
    s.close()
