"""A GlusterFS volume of its own for one test script: glusterd started for the
script alone, a distributed volume of two bricks, and FUSE mounts of it.

Everything lives in the script's private namespaces. netns.py gives the mount
and network namespaces (the system's /var/lib/glusterd, /var/log/glusterfs and
/run are covered by directories of the test's own, so nothing of the
machine's is read or written, and glusterd's ports are the namespace's);
enter_pid_namespace() adds a PID namespace whose first process is the script
itself, so when the script ends in any way, killed included, the kernel ends
every daemon it started (glusterd, the brick servers, the FUSE clients) and
the mounts go with the mount namespace."""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PIDNS_MARK = "TILEPROXY_E2E_PIDNS"
# A documentation address on the namespace's loopback device: glusterd refuses
# bricks on 127.0.0.0/8 and "localhost".
BRICK_HOST = "192.0.2.10"
VOLUME = "tiles"
DAEMONS = ("glusterd", "glusterfsd", "glusterfs")
TOOLS = ("glusterd", "glusterfsd", "glusterfs", "gluster", "mount.glusterfs", "unshare", "ip")
# Directories of the system that the daemons use, covered in the mount namespace.
# /run whole: glusterd puts its command socket (glusterd.socket) straight in
# it, beside its own /run/gluster.
SYSTEM_DIRS = {"state": "/var/lib/glusterd", "log": "/var/log/glusterfs", "run": "/run"}


def unavailable():
    """Why a GlusterFS volume can't be made here, or None."""
    missing = [tool for tool in TOOLS if shutil.which(tool) is None and
               not os.path.exists(os.path.join("/usr/sbin", tool)) and not os.path.exists("/sbin/" + tool)]
    if missing:
        return "GlusterFS is not installed (missing %s: apt install glusterfs-server glusterfs-client)" % \
            ", ".join(missing)
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse: FUSE is not available here"
    # Root of the machine, not root mapped in a user namespace: FUSE mounts of
    # GlusterFS and its trusted.* attributes on the bricks need the real one.
    try:
        with open("/proc/self/uid_map") as f:
            whole = f.read().split() == ["0", "0", "4294967295"]
    except OSError:
        whole = False
    if os.geteuid() != 0 or not whole:
        return "not run as root: GlusterFS mounts need root (FUSE, trusted.* attributes)"
    return None


def enter_pid_namespace():
    """Re-executes the script as the first process of a new PID namespace (and
    never returns), or returns None when already there. Returns the reason
    when no PID namespace can be made."""
    if os.environ.get(PIDNS_MARK) == "1":
        return None
    argv = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"]
    probe = subprocess.run(argv + ["true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return "unshare --pid is not permitted here: %s" % probe.stderr.strip()
    env = dict(os.environ)
    env[PIDNS_MARK] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", argv + [sys.executable] + list(getattr(sys, "orig_argv", sys.argv)[1:]), env)
    return "exec failed"  # not reached


def _run(args, timeout=60):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(args), proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout


def _mounted():
    with open("/proc/self/mounts") as f:
        return [line.split()[1] for line in f]


def _daemons():
    """(pid, name) of every GlusterFS daemon alive in this PID namespace."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state = stat[stat.rindex(")") + 2]
        if name in DAEMONS:
            if state == "Z":
                _reap(int(entry))
            else:
                found.append((int(entry), name))
    return found


def _reap(pid):
    # Daemons that left their parent are children of this script, the PID
    # namespace's first process: collect them so none stays a zombie.
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


class Volume:
    """glusterd, a volume of two bricks, and `mounts` FUSE mounts of it
    (self.mounts, directories). close() unmounts and stops everything; it also
    runs at exit."""

    def __init__(self, mounts=2, bricks=2):
        if os.environ.get(PIDNS_MARK) != "1":
            raise RuntimeError("a GlusterFS volume outside the private namespaces would touch the system's")
        self.root = tempfile.mkdtemp(prefix="tileproxy-gluster-")
        self.mounts = [os.path.join(self.root, "mnt", "m%d" % i) for i in range(mounts)]
        self.bricks = [os.path.join(self.root, "bricks", "b%d" % i) for i in range(bricks)]
        self.glusterd = None
        self._covered = []
        self._closed = False
        atexit.register(self.close)
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        # Bricks, state and logs in memory: quick, and gone with the mount
        # namespace even when the script is killed before it can clean up.
        _run(["mount", "-t", "tmpfs", "-o", "size=512m,mode=0755", "tmpfs", self.root])
        self._covered.append(self.root)
        for path in self.mounts + self.bricks:
            os.makedirs(path)
        for name, system_dir in SYSTEM_DIRS.items():
            mine = os.path.join(self.root, name)
            os.makedirs(mine)
            os.makedirs(system_dir, exist_ok=True)
            _run(["mount", "--bind", mine, system_dir])
            self._covered.append(system_dir)
        os.makedirs("/run/gluster")
        _run(["ip", "addr", "add", BRICK_HOST + "/32", "dev", "lo"])
        log = open(os.path.join(self.root, "log", "glusterd.out"), "wb")
        self.glusterd = subprocess.Popen(["glusterd", "-N"], stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        log.close()
        deadline = time.time() + 30
        while subprocess.run(self.cli("pool", "list"), capture_output=True, timeout=30).returncode != 0:
            if self.glusterd.poll() is not None:
                raise RuntimeError("glusterd ended (%d): %s" % (self.glusterd.returncode, self.log_tail()))
            if time.time() > deadline:
                raise RuntimeError("glusterd did not answer: " + self.log_tail())
            time.sleep(0.1)
        # "force": the bricks are plain directories, not file systems of their own.
        _run(self.cli("volume", "create", VOLUME, "transport", "tcp",
                      *["%s:%s" % (BRICK_HOST, b) for b in self.bricks], "force"))
        _run(self.cli("volume", "start", VOLUME))
        for path in self.mounts:
            _run(["mount", "-t", "glusterfs", "%s:/%s" % (BRICK_HOST, VOLUME), path])
            if path not in _mounted():
                raise RuntimeError("the GlusterFS mount on %s did not appear: %s" % (path, self.log_tail()))

    @staticmethod
    def cli(*args):
        return ["gluster", "--mode=script"] + list(args)

    def log_tail(self, limit=3000):
        """The end of every GlusterFS log, for a failure's message."""
        out = []
        for directory, _, names in os.walk(os.path.join(self.root, "log")):
            for name in sorted(names):
                try:
                    with open(os.path.join(directory, name), errors="replace") as f:
                        out.append("== %s\n%s" % (name, f.read()[-limit:]))
                except OSError:
                    pass
        return "\n".join(out)

    def leftovers(self):
        """([(pid, name)] of daemons alive, [mount points below the test's
        directory or over the system's GlusterFS directories])."""
        mounts = [m for m in _mounted() if m.startswith(self.root + "/") or m in SYSTEM_DIRS.values()]
        return _daemons(), mounts

    def close(self):
        if self._closed:
            return
        self._closed = True
        for path in self.mounts:
            if path in _mounted():
                if subprocess.run(["umount", path], capture_output=True, timeout=30).returncode != 0:
                    subprocess.run(["umount", "-l", path], capture_output=True, timeout=30)
        # The daemons end on a termination request; the volume is gone with the
        # working directory it was recorded in.
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            for pid, _ in _daemons():
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            deadline = time.time() + wait
            while _daemons() and time.time() < deadline:
                time.sleep(0.05)
        if self.glusterd is not None:
            try:
                self.glusterd.wait(5)
            except subprocess.TimeoutExpired:
                pass
        for system_dir in reversed(self._covered):
            subprocess.run(["umount", "-l", system_dir], capture_output=True, timeout=30)
        subprocess.run(["ip", "addr", "del", BRICK_HOST + "/32", "dev", "lo"], capture_output=True, timeout=30)
        shutil.rmtree(self.root, ignore_errors=True)  # empty once its tmpfs is gone
