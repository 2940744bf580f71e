"""Private network and mount namespaces for end-to-end tests that need fixed
ports and upstream host names: nothing can leave the machine, and the names
resolve to the loopback address only inside.

A test script calls enter() before anything else. Outside the namespaces it
re-executes the same command line under `unshare --net --mount` (adding
`--user --map-root-user` when not root) and never returns; inside it brings
`lo` up and returns None. When namespaces can't be made here it returns the
reason, which the tests use to skip themselves."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

MARK = "TILEPROXY_E2E_NETNS"

# Variables of the outer world that must not steer clients inside.
_OUTER_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                    "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR")


def _unshare_args():
    args = ["unshare", "--net", "--mount"]
    if os.geteuid() != 0:
        args += ["--user", "--map-root-user"]
    return args


def enter():
    """Re-executes into fresh namespaces, or prepares them when already inside.
    Returns None inside, or why the namespaces are unavailable."""
    if os.environ.get(MARK) == "1":
        _prepare()
        return None
    for tool in ("unshare", "ip", "mount"):
        if shutil.which(tool) is None:
            return "%s is not installed: no private network namespace for the stand-in upstreams" % tool
    probe = subprocess.run(_unshare_args() + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "unshare --net --mount is not permitted here: %s" % probe.stderr.strip()
    env = dict(os.environ)
    env[MARK] = "1"
    argv = [sys.executable] + list(getattr(sys, "orig_argv", sys.argv)[1:])
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", _unshare_args() + argv, env)
    return "exec failed"  # not reached


def _prepare():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for name in _OUTER_VARIABLES:
        os.environ.pop(name, None)


_hosts_dir = None


def map_hosts(names, address="127.0.0.1"):
    """Makes every name resolve to address, for this namespace only."""
    global _hosts_dir
    if os.environ.get(MARK) != "1":
        raise RuntimeError("map_hosts outside the private namespaces would change the machine's /etc/hosts")
    if _hosts_dir is None:
        _hosts_dir = tempfile.mkdtemp(prefix="tileproxy-hosts-")
        # The bind mount goes with the namespace; only the file is left to remove.
        atexit.register(shutil.rmtree, _hosts_dir, True)
    path = os.path.join(_hosts_dir, "hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
        for name in names:
            f.write("%s %s\n" % (address, name))
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)
