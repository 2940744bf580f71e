#!/usr/bin/env python3
"""Follows the README's "On GlusterFS" recipe, command by command, in two
throw-away systems whose PID 1 is systemd (tests/e2e/throwaway_system.py):
store1, a storage server that is also the tileproxy machine, and store2, a
second storage server, joined by a veth link. Prints each step and what it
answered; exit status 0 when every step worked.

Not part of the suite (a minute or so, two systemd instances): run it by hand
after changing the recipe, as real root on a machine systemd does not manage,
with GlusterFS installed (scripts/install-deps --test does that):

    make package && sudo tests/manual/gluster_recipe.py build/tileproxy_*.deb

What differs from the README: the packages are already installed (no apt),
`systemctl edit` is replaced by writing the same two lines as a drop-in, and a
tile is put into the store by hand (no upstream is reachable from here)."""
import hashlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import throwaway_system  # noqa: E402

if len(sys.argv) != 2:
    raise SystemExit("usage: gluster_recipe.py PACKAGE.deb")
DEB = sys.argv[1]
HOSTS = "127.0.0.1 localhost\n10.77.0.1 store1.example.internal store1\n10.77.0.2 store2.example.internal store2\n"

def step(system, name, cmd, check=True, timeout=120):
    print("\n$ [%s] %s" % (name, cmd), flush=True)
    p = system.run(["bash", "-c", cmd], check=False, timeout=timeout)
    out = (p.stdout + p.stderr).strip()
    if out:
        print(out[-3000:])
    print("(exit %d)" % p.returncode, flush=True)
    if check and p.returncode != 0:
        raise SystemExit("step failed")
    return p

s1, s2 = throwaway_system.ThrowawaySystem(), throwaway_system.ThrowawaySystem()
try:
    s1.start(); s2.start()
    subprocess.run(["ip", "link", "add", "tpgv1", "type", "veth", "peer", "name", "tpgv2"], check=True)
    subprocess.run(["ip", "link", "set", "tpgv1", "netns", str(s1.pid)], check=True)
    subprocess.run(["ip", "link", "set", "tpgv2", "netns", str(s2.pid)], check=True)
    for s, name, dev, addr in ((s1, "store1", "tpgv1", "10.77.0.1"), (s2, "store2", "tpgv2", "10.77.0.2")):
        s.write("/etc/hosts", HOSTS)
        s.write("/etc/hostname", name + "\n")
        step(s, name, "hostname %s && ip link set lo up && ip addr add %s/24 dev %s && ip link set %s up" % (name, addr, dev, dev))
        # FUSE's device: the throw-away system makes none of its own.
        subprocess.run(throwaway_system.ThrowawaySystem.command(s, ["sh", "-c", "mknod -m 666 /dev/fuse c 10 229"]), check=True)
        # Each server's own disk for its brick (the throw-away systems share the host's /srv otherwise).
        s.run(["sh", "-c", "mount -t tmpfs -o size=256m tmpfs /srv && mkdir -p /srv/gluster"])
    # --- the README, on the storage servers ---
    for s, name in ((s1, "store1"), (s2, "store2")):
        step(s, name, "systemctl enable --now glusterd && systemctl is-active glusterd")
    time.sleep(2)
    step(s1, "store1", "gluster peer probe store2.example.internal")
    for _ in range(60):
        p = s1.run(["gluster", "peer", "status"], check=False)
        if "Peer in Cluster (Connected)" in p.stdout:
            break
        time.sleep(0.5)
    step(s1, "store1", "gluster peer status")
    step(s1, "store1", "gluster volume create tiles transport tcp "
         "store1.example.internal:/srv/gluster/tiles store2.example.internal:/srv/gluster/tiles")
    step(s1, "store1", "gluster volume start tiles && gluster volume info tiles")
    # --- the README, on the tileproxy machine (store1 here) ---
    with open(DEB, "rb") as f:
        s1.write("/run/tileproxy.deb", f.read())
    step(s1, "store1", "dpkg --install /run/tileproxy.deb")
    step(s1, "store1", "echo 'store1.example.internal:/tiles /var/lib/tileproxy/tiles glusterfs defaults,_netdev,backup-volfile-servers=store2.example.internal 0 0' | tee -a /etc/fstab")
    step(s1, "store1", "systemctl stop tileproxy; mkdir -p /var/lib/tileproxy/tiles; mount /var/lib/tileproxy/tiles && findmnt /var/lib/tileproxy/tiles")
    p = step(s1, "store1", "chown tileproxy:tileproxy /var/lib/tileproxy/tiles && install -d -o root -g root -m 0755 /var/lib/tileproxy/tiles/tilesterrain", check=False)
    if p.returncode != 0:
        step(s1, "store1", "grep -c 'Failed to get hashed subvolume' /var/log/glusterfs/var-lib-tileproxy-tiles.log; sleep 3; install -d -o root -g root -m 0755 /var/lib/tileproxy/tiles/tilesterrain && echo second-try-ok")
    # `systemctl edit tileproxy` writes this drop-in from the editor; the lines are the README's.
    s1.write("/etc/systemd/system/tileproxy.service.d/override.conf", "[Unit]\nRequiresMountsFor=/var/lib/tileproxy/tiles\n")
    step(s1, "store1", "systemctl daemon-reload && systemctl show -P RequiresMountsFor tileproxy && systemctl show -P After tileproxy | tr ' ' '\\n' | grep -i mount")
    step(s1, "store1", "systemctl restart tileproxy && sleep 1 && systemctl is-active tileproxy")
    # A stored tile and a terrain file put in through the mount, served from it.
    png = b"\x89PNG\r\n\x1a\n" + hashlib.sha256(b"tile").digest() * 500
    # Written as the service user, as the server itself writes the store.
    s1.run(["runuser", "-u", "tileproxy", "--", "sh", "-c",
            'mkdir -p "$(dirname "$1")" && cat > "$1"', "sh", "/var/lib/tileproxy/tiles/osm/tiles_v1/3/2/1.png"], input=png)
    s1.write("/var/lib/tileproxy/tiles/tilesterrain/layer.json", b'{"tilejson":"2.1.0"}')
    get = ("import http.client,sys,hashlib\nc=http.client.HTTPConnection('127.0.0.1',21133,timeout=10)\n"
           "c.request('GET',sys.argv[1]);r=c.getresponse();b=r.read();print(r.status,len(b),hashlib.sha256(b).hexdigest()[:16])")
    want = "200 %d %s" % (len(png), hashlib.sha256(png).hexdigest()[:16])
    p = step(s1, "store1", "for i in $(seq 50); do bash -c 'exec 3<>/dev/tcp/127.0.0.1/21133' 2>/dev/null && break; sleep 0.1; done; "
             "python3 -c \"%s\" '/wmts/osm?x=2&y=1&z=3'; python3 -c \"%s\" /terrain/tilesterrain/layer.json" % (get, get))
    if p.stdout.split("\n")[0] != want or not p.stdout.split("\n")[1].startswith("200 20 "):
        raise SystemExit("the tile or the terrain file was not served from the volume (wanted %s)" % want)
    step(s1, "store1", "ls -la /var/lib/tileproxy/tiles /var/lib/tileproxy/tiles/osm/tiles_v1/3/2")
    step(s1, "store1", "ls -la /srv/gluster/tiles/osm/tiles_v1/3/2/ 2>/dev/null; echo ---; true")
    step(s2, "store2", "find /srv/gluster/tiles -name '*.png' -o -name layer.json | head; true")
    # The ordering: with the volume unmounted, starting the service mounts it first.
    step(s1, "store1", "systemctl stop tileproxy && umount /var/lib/tileproxy/tiles && ! findmnt /var/lib/tileproxy/tiles && echo unmounted")
    step(s1, "store1", "systemctl start tileproxy && findmnt /var/lib/tileproxy/tiles && systemctl is-active tileproxy && "
         "journalctl --no-pager -o short-monotonic -u var-lib-tileproxy-tiles.mount -u tileproxy.service | tail -8")
    p = step(s1, "store1", "for i in $(seq 50); do bash -c 'exec 3<>/dev/tcp/127.0.0.1/21133' 2>/dev/null && break; sleep 0.1; done; python3 -c \"%s\" '/wmts/osm?x=2&y=1&z=3'" % get)
    if p.stdout.strip() != want:
        raise SystemExit("after the restart the tile was not served from the volume")
    print("\nrecipe: every step done")
finally:
    for s in (s1, s2):
        try:
            s.stop()
        except Exception as e:
            print("stop:", e)
    subprocess.run(["ip", "link", "del", "tpgv1"], capture_output=True)
