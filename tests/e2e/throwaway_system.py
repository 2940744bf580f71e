"""A throw-away system with systemd as its PID 1, for testing the packaged
service unit as systemd really applies it, on a machine where systemd is not
running (a container, a CI runner).

The system runs in namespaces of its own (PID, mount, network, UTS, IPC,
cgroup) over the host's own /usr, /etc and /var, each an overlay whose changes
live in memory only, with a private /run, /tmp and /dev; /sys and /proc/sys are
read-only, and capabilities that reach past the namespaces (modules, raw I/O,
the clock, the kernel log, device nodes) are dropped before systemd starts.
Nothing it does outlives it, and it reaches no network: its network namespace
has only a loopback device.

Run as real root only, and never where systemd already manages the machine: it
takes a cgroup of its own at the top of the hierarchy, which would be the
running systemd's to hand out."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import harness

CGROUP_NAME = "tileproxy-throwaway-system"
SYSTEMD = "/lib/systemd/systemd"
# Capabilities whose effect is not confined to the namespaces.
DROPPED_CAPS = ("sys_module", "sys_rawio", "sys_time", "syslog", "mknod", "wake_alarm", "block_suspend",
                "mac_admin", "mac_override", "audit_control", "audit_read", "sys_boot")


def _cgroup_layout():
    """'hybrid' (cgroup v1 name=systemd beside a v2 hierarchy), 'unified'
    (v2 only) or None."""
    if os.path.isdir("/sys/fs/cgroup/systemd") and os.path.isdir("/sys/fs/cgroup/unified"):
        return "hybrid"
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        return "unified"
    return None


def _cgroup_dirs(layout):
    if layout == "hybrid":
        return ["/sys/fs/cgroup/systemd/" + CGROUP_NAME, "/sys/fs/cgroup/unified/" + CGROUP_NAME]
    return ["/sys/fs/cgroup/" + CGROUP_NAME]


def unavailable():
    """Why a throw-away system can't be made here, or None."""
    if sys.platform != "linux":
        return "not Linux"
    if os.geteuid() != 0:
        return "needs root (systemd as PID 1 of its own namespaces)"
    try:
        with open("/proc/1/comm") as f:
            if f.read().strip() == "systemd":
                return "systemd manages this machine already: its cgroup tree is not ours to take a part of"
    except OSError as e:
        return "can't read /proc/1/comm: %s" % e
    for tool in ("unshare", "nsenter", "setpriv", "mount"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    if not os.access(SYSTEMD, os.X_OK):
        return "systemd is not installed (%s)" % SYSTEMD
    layout = _cgroup_layout()
    if layout is None:
        return "no cgroup hierarchy systemd could run on"
    with open("/proc/self/uid_map") as f:
        if f.read().split()[:3] != ["0", "0", "4294967295"]:
            return "not the machine's own root (inside a user namespace)"
    for top in _cgroup_dirs(layout):
        if not os.access(os.path.dirname(top), os.W_OK):
            return "the cgroup hierarchy is read-only here (%s)" % os.path.dirname(top)
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount", "--net", "--uts", "--ipc", "--cgroup", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "namespaces can't be made here: " + probe.stderr.strip()
    return None


class ThrowawaySystem:
    def __init__(self):
        self.layout = _cgroup_layout()
        self.proc = None
        self.pid = None  # host PID of the system's PID 1

    def start(self, timeout=60):
        for d in _cgroup_dirs(self.layout):
            os.makedirs(d, exist_ok=True)
        procs = [os.path.join(d, "cgroup.procs") for d in _cgroup_dirs(self.layout)]

        def enter_cgroup():
            for p in procs:
                with open(p, "w") as f:
                    f.write(str(os.getpid()))

        # The console goes to a file: a pipe nobody reads could fill and stall systemd.
        self.console = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount", "--net", "--uts", "--ipc", "--cgroup",
             sys.executable, os.path.abspath(__file__), "--init", self.layout],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
            preexec_fn=enter_cgroup)
        deadline = time.time() + timeout
        while self.pid is None and time.time() < deadline:
            if self.proc.poll() is not None:
                self.console.seek(0)
                raise RuntimeError("the throw-away system did not start:\n" + self.console.read().decode())
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children and self._is_systemd(children[0]):
                self.pid = int(children[0])
            else:
                time.sleep(0.05)
        if self.pid is None:
            self.stop()
            raise RuntimeError("systemd did not come up in the throw-away system")
        state = ""
        while time.time() < deadline:
            state = self.run(["systemctl", "is-system-running"], check=False).stdout.strip()
            if state in ("running", "degraded"):
                return
            time.sleep(0.1)
        log = self.run(["journalctl", "-b", "--no-pager"], check=False).stdout[-4000:]
        self.stop()
        raise RuntimeError("the throw-away system did not finish booting (%s):\n%s" % (state, log))

    @staticmethod
    def _is_systemd(pid):
        try:
            with open("/proc/%s/comm" % pid) as f:
                return f.read().strip() == "systemd"
        except OSError:
            return False

    def command(self, argv, cwd="/"):
        return ["nsenter", "--target", str(self.pid), "--all", "--wd=" + cwd, "--"] + list(argv)

    def run(self, argv, input=None, check=True, timeout=60, cwd="/"):
        """Runs a command inside as root; text in, text out (bytes when input is bytes)."""
        text = not isinstance(input, bytes)
        proc = subprocess.run(self.command(argv, cwd), input=input, capture_output=True, text=text, timeout=timeout)
        if check and proc.returncode != 0:
            raise RuntimeError("%s failed (%d):\n%s%s" % (" ".join(argv), proc.returncode, proc.stdout, proc.stderr))
        return proc

    def write(self, path, data, mode=0o644):
        data = data if isinstance(data, bytes) else data.encode()
        self.run(["sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1" && chmod %o "$1"' % mode, "sh", path],
                 input=data)

    def popen(self, argv, cwd="/", **kw):
        return subprocess.Popen(self.command(argv, cwd), **kw)

    def stop(self):
        if self.proc is None:
            return
        # Killing its PID 1 ends every process of the system; its mounts go with them.
        if self.pid is not None:
            try:
                os.kill(self.pid, 9)
            except ProcessLookupError:
                pass
        harness.wait_or_kill(self.proc, 20)
        self.console.close()
        self.proc = None
        deadline = time.time() + 10
        for top in _cgroup_dirs(self.layout):
            while os.path.isdir(top) and time.time() < deadline:
                for root, dirs, _ in os.walk(top, topdown=False):
                    try:
                        os.rmdir(root)
                    except OSError:
                        pass
                if os.path.isdir(top):
                    time.sleep(0.1)


def _init(layout):
    """PID 1 of the new namespaces: makes the system's view, then becomes systemd."""
    def sh(*argv):
        subprocess.run(argv, check=True)

    scratch = "/run/throwaway"
    sh("mount", "--make-rprivate", "/")
    sh("mount", "-t", "proc", "-o", "nosuid,nodev,noexec", "proc", "/proc")
    sh("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
    host_dev = scratch + "/host-dev"
    os.makedirs(host_dev)
    sh("mount", "--bind", "/dev", host_dev)
    for d in ("usr", "etc", "var"):
        os.makedirs("%s/%s.up" % (scratch, d))
        os.makedirs("%s/%s.work" % (scratch, d))
        sh("mount", "-t", "overlay", "overlay", "-o",
           "lowerdir=/%s,upperdir=%s/%s.up,workdir=%s/%s.work" % (d, scratch, d, scratch, d), "/" + d)
    sh("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp")

    # A /dev of its own: the pseudo devices, and a fresh devpts.
    sh("mount", "-t", "tmpfs", "-o", "mode=755,nosuid", "tmpfs", "/dev")
    for name in ("null", "zero", "full", "random", "urandom", "tty"):
        open("/dev/" + name, "w").close()
        sh("mount", "--bind", os.path.join(host_dev, name), "/dev/" + name)
    sh("umount", host_dev)
    for d in ("pts", "shm", "mqueue"):
        os.mkdir("/dev/" + d)
    sh("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=620", "devpts", "/dev/pts")
    sh("mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/dev/shm")
    os.symlink("pts/ptmx", "/dev/ptmx")
    os.symlink("/proc/self/fd", "/dev/fd")
    for i, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink("/proc/self/fd/%d" % i, "/dev/" + name)

    # The kernel's settings and devices stay the host's, and read-only.
    sh("mount", "--bind", "/proc/sys", "/proc/sys")
    sh("mount", "-o", "remount,bind,ro", "/proc/sys")
    sh("mount", "-o", "remount,bind,ro", "/sys")
    # Control groups, rooted at this system's own cgroup.
    sh("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/sys/fs/cgroup")
    if layout == "hybrid":
        os.mkdir("/sys/fs/cgroup/unified")
        os.mkdir("/sys/fs/cgroup/systemd")
        sh("mount", "-t", "cgroup2", "-o", "nosuid,nodev,noexec", "cgroup2", "/sys/fs/cgroup/unified")
        sh("mount", "-t", "cgroup", "-o", "nosuid,nodev,noexec,none,name=systemd", "cgroup", "/sys/fs/cgroup/systemd")
        sh("mount", "-o", "remount,bind,ro", "/sys/fs/cgroup")
    else:
        sh("umount", "/sys/fs/cgroup")
        sh("mount", "-t", "cgroup2", "-o", "nosuid,nodev,noexec", "cgroup2", "/sys/fs/cgroup")

    # Boot to a target of its own: the basic system and nothing of the host's
    # services; no file systems from the host's fstab, no timers.
    with open("/etc/fstab", "w") as f:
        f.write("")
    units = "/etc/systemd/system"
    os.makedirs(units, exist_ok=True)
    with open(units + "/throwaway.target", "w") as f:
        f.write("[Unit]\nDescription=throw-away test system\nRequires=basic.target\nAfter=basic.target\n")
    for unit in ("timers.target", "systemd-modules-load.service"):
        path = os.path.join(units, unit)
        if os.path.lexists(path):
            os.remove(path)
        os.symlink("/dev/null", path)
    with open("/etc/hostname", "w") as f:
        f.write("throwaway\n")

    env = {"container": "tileproxy-test", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    os.execve("/usr/bin/setpriv", ["setpriv", "--bounding-set", ",".join("-" + c for c in DROPPED_CAPS),
                                   SYSTEMD, "--system", "--unit=throwaway.target", "--show-status=no"], env)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--init":
    _init(sys.argv[2])
