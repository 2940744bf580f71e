"""The Debian package as `make package` builds it: its contents (stripped
programs with their debug files by build ID, the copyright file, the
documentation and examples, the unit), the installed server run from a scratch
root (it answers; a panic report names source files and lines from the
packaged debug files), and the systemd unit as systemd applies it, in a
throw-away system (the hardened service serves, fetches through a SOCKS5 proxy
on loopback, and writes the store).

The package is built once, from the existing build directory, into a scratch
directory; the build directory's own package is left alone."""

import functools
import glob
import gzip
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import throwaway_system

BUILD_DIR = os.path.dirname(os.path.abspath(harness.BIN))
PROGRAMS = ("tileproxy", "tileproxy-seed", "tileproxy-store")
DOC = "usr/share/doc/tileproxy"
TOKEN = "0123456789abcdef0123456789abcdef"

# A panic in the request path, for a program that has none of its own: a
# preloaded openat() that throws for one file name, as a failing handler would.
PANIC_PROBE = r"""
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdexcept>

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (std::strstr(path, "panic-probe")) throw std::runtime_error("panic probe");
  using Fn = int (*)(int, const char*, int, ...);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "openat"));
  return real(dirfd, path, flags, mode);
}
"""
PANIC_PATH = "/terrain/tilesterrain/panic-probe"
# Frames of the server's own code, by file and line, as the report prints them.
SOURCE_FRAMES = (r"/src/file/open\.cpp:\d+ \(0x[0-9a-f]+\)", r"/src/static/file_server\.cpp:\d+ \(0x[0-9a-f]+\)")

package = None   # path of the .deb
root = None      # the package unpacked (dpkg -x)
scratch = None


def setUpModule():
    global package, root, scratch
    for tool in ("cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed" % tool)
    if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        raise unittest.SkipTest("no CPack configuration in " + BUILD_DIR)
    scratch = tempfile.mkdtemp(prefix="tileproxy-package-")
    out = os.path.join(scratch, "out")
    proc = subprocess.run(["cpack", "-G", "DEB", "-B", out, "-D", "CPACK_OUTPUT_FILE_PREFIX=" + out],
                          cwd=BUILD_DIR, capture_output=True, text=True, timeout=300)
    debs = glob.glob(os.path.join(out, "*.deb"))
    if proc.returncode != 0 or len(debs) != 1:
        raise AssertionError("cpack failed:\n" + proc.stdout + proc.stderr)
    package = debs[0]
    root = os.path.join(scratch, "root")
    subprocess.run(["dpkg-deb", "-x", package, root], check=True)


def tearDownModule():
    if scratch:
        shutil.rmtree(scratch, ignore_errors=True)


def readelf(*args):
    return subprocess.run(["readelf"] + list(args), capture_output=True, text=True, check=True).stdout


def build_id(path):
    found = re.search(r"Build ID: ([0-9a-f]+)", readelf("--notes", path))
    return found.group(1) if found else None


def sections(path):
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", readelf("-W", "--section-headers", path), re.M))


def control(field):
    return subprocess.run(["dpkg-deb", "--field", package, field], capture_output=True, text=True,
                          check=True).stdout.strip()


def compile_probe(directory):
    """The panic probe as a shared library, or None without a C++ compiler."""
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        return None
    source = os.path.join(directory, "panic_probe.cpp")
    with open(source, "w") as f:
        f.write(PANIC_PROBE)
    library = os.path.join(directory, "panic_probe.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-g", "-O1", "-o", library, source, "-ldl"], check=True)
    return library


class Contents(unittest.TestCase):
    def test_programs_are_stripped_and_their_debug_files_found_by_build_id(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                program = os.path.join(root, "usr/bin", name)
                self.assertTrue(os.access(program, os.X_OK))
                have = sections(program)
                self.assertFalse({".debug_info", ".debug_line", ".symtab"} & have, have)
                ident = build_id(program)
                self.assertIsNotNone(ident)
                # The very program the build made, less what went to its debug file.
                self.assertEqual(ident, build_id(os.path.join(BUILD_DIR, name)))
                debug = os.path.join(root, "usr/lib/debug/.build-id", ident[:2], ident[2:] + ".debug")
                self.assertTrue(os.path.isfile(debug), debug)
                self.assertEqual(build_id(debug), ident)
                self.assertTrue({".debug_info", ".debug_line", ".symtab"} <= sections(debug))
                self.assertEqual(stat.S_IMODE(os.stat(debug).st_mode), 0o644)
                link = subprocess.run(["readelf", "--string-dump=.gnu_debuglink", program],
                                      capture_output=True, check=True).stdout
                self.assertIn(os.path.basename(debug).encode(), link)
        # Nothing else under the debug directory.
        found = [os.path.join(d, f) for d, _, names in os.walk(os.path.join(root, "usr/lib/debug")) for f in names]
        self.assertEqual(len(found), len(PROGRAMS), found)

    def test_copyright_is_machine_readable(self):
        with open(os.path.join(root, DOC, "copyright")) as f:
            paragraphs = [p for p in re.split(r"\n\s*\n", f.read().strip())]

        def fields(paragraph):
            out, name = {}, None
            for line in paragraph.split("\n"):
                if line.startswith((" ", "\t")):
                    self.assertIsNotNone(name, paragraph)
                    out[name] += "\n" + line.strip()
                else:
                    name, _, value = line.partition(":")
                    self.assertTrue(_ and re.fullmatch(r"[A-Za-z][A-Za-z0-9-]*", name), line)
                    out[name] = value.strip()
            return out

        parsed = [fields(p) for p in paragraphs]
        self.assertEqual(parsed[0].get("Format"), "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(parsed[0].get("Upstream-Name"), "tileproxy")
        files = [p for p in parsed[1:] if "Files" in p]
        standalone = {p["License"].split("\n")[0]: p["License"] for p in parsed[1:] if "Files" not in p}
        self.assertIn("*", [p["Files"] for p in files])
        for p in files:
            self.assertTrue(p.get("Copyright"), p)
            name, _, text = p["License"].partition("\n")
            # A licence's text is given in its paragraph or in a paragraph of its own.
            self.assertTrue(text or name in standalone, p)
        for name, text in standalone.items():
            self.assertGreater(len(text.split("\n")), 3, name)
        ours = next(p for p in files if p["Files"] == "*")
        self.assertTrue(ours["License"].startswith("other\n"), ours)
        self.assertIn("UNLICENSED", ours["License"])

    def test_documentation_examples_and_service_files(self):
        for path in ("README.md", "copyright", "examples/README.md", "examples/leaflet.html",
                     "examples/openlayers.html", "examples/example.js", "examples/example.css",
                     "examples/package.json", "examples/package-lock.json", "examples/terrain/README.md"):
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.path.join(root, DOC, path)))
        self.assertTrue(os.access(os.path.join(root, DOC, "examples/terrain/make-sample-terrain"), os.X_OK))
        self.assertEqual([d for d, _, _ in os.walk(root) if os.path.basename(d) == "node_modules"], [])
        # The pages keep each source's attribution (in the code they share).
        for page in ("leaflet.html", "openlayers.html"):
            with open(os.path.join(root, DOC, "examples", page)) as f:
                self.assertIn("ex.attribution()", f.read())
        with open(os.path.join(root, DOC, "examples", "example.js")) as f:
            self.assertIn("OpenStreetMap</a> contributors", f.read())
        for unit in ("tileproxy.service", "tileproxy.socket"):
            self.assertTrue(os.path.isfile(os.path.join(root, "usr/lib/systemd/system", unit)), unit)
        env = os.path.join(root, "etc/tileproxy/tileproxy.env")
        self.assertEqual(stat.S_IMODE(os.stat(env).st_mode), 0o600)
        listing = subprocess.run(["dpkg-deb", "--ctrl-tarfile", package], capture_output=True, check=True).stdout
        self.assertIn(b"conffiles", listing)
        depends = control("Depends")
        for needed in ("adduser", "libcurl4", "libsqlite3-0", "libstdc++6"):
            self.assertIn(needed, depends)

    def test_unit_exposure_stays_low(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        proc = subprocess.run([analyze, "security", "--offline=true", "--no-pager",
                               os.path.join(root, "usr/lib/systemd/system/tileproxy.service")],
                              capture_output=True, text=True)
        found = re.search(r"Overall exposure level for tileproxy\.service: (\d+\.\d+)", proc.stdout)
        self.assertIsNotNone(found, proc.stdout + proc.stderr)
        # 1.1 with systemd 252; the unit before its confinement was widened scored 3.2.
        self.assertLessEqual(float(found.group(1)), 1.5, proc.stdout)


def cache_value(name):
    """A setting of the build directory's CMake cache, "" when it is not set."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    return ""


@functools.lru_cache(maxsize=None)
def start_files_mark_cet():
    """Whether this platform's C library start files carry the CET marking, so
    that a program built with -fcf-protection can be marked as protected: the
    linker marks a program only when every object it links is marked, and
    Debian 12's glibc builds its Scrt1.o, crti.o and crtn.o without it. The
    build asks the same before it adds -fcf-protection."""
    with tempfile.TemporaryDirectory(prefix="tileproxy-cet-") as d:
        src, out = os.path.join(d, "m.c"), os.path.join(d, "m")
        with open(src, "w") as f:
            f.write("int main(void) { return 0; }\n")
        if subprocess.run(["cc", "-fcf-protection", src, "-o", out], capture_output=True).returncode != 0:
            return False
        return "x86 feature: IBT, SHSTK" in readelf("-n", out)


def hardening_report(program):
    """hardening-check's verdicts on program, with no option: {check: text}."""
    proc = subprocess.run(["hardening-check", program], capture_output=True, text=True)
    report = {}
    for line in proc.stdout.splitlines()[1:]:
        name, _, verdict = line.strip().partition(": ")
        report[name] = verdict
    return proc.returncode, report


def dynamic_symbols(path):
    out = readelf("-W", "--dyn-syms", path)
    return {line.split()[7].split("@")[0] for line in out.splitlines() if len(line.split()) >= 8}


def setting_names():
    """Every TILEPROXY_* setting the programs read: the names quoted in src/
    (but for the table of known names, which also lists names that are none)."""
    names = set()
    for directory, _, files in os.walk(os.path.join(harness.HERE, "..", "..", "src")):
        for name in files:
            if name == "known.hpp":
                continue
            with open(os.path.join(directory, name), errors="replace") as f:
                names.update(re.findall(r'"(TILEPROXY_[A-Z0-9_]+)"', f.read()))
    return names


class Hygiene(unittest.TestCase):
    """What Debian's own tools ask of a package: hardened programs, a changelog
    of the package's version, a maintainer with a real address, and no
    lintian errors; and a settings file that names every setting."""

    def test_programs_are_hardened(self):
        if cache_value("TILEPROXY_HARDEN") == "OFF":
            self.skipTest("built with TILEPROXY_HARDEN=OFF")
        # Sanitizer builds leave the checked libc calls out (they intercept
        # those calls themselves); a Debug build is not optimised for them.
        fortified = not cache_value("TILEPROXY_SANITIZE") and cache_value("CMAKE_BUILD_TYPE") != "Debug"
        for name in PROGRAMS:
            with self.subTest(program=name):
                program = os.path.join(root, "usr/bin", name)
                self.assertIn("Type:                              DYN", readelf("-h", program))
                dynamic = readelf("-W", "--dynamic", program)
                self.assertRegex(dynamic, r"\(FLAGS_1\).*\bPIE\b")
                self.assertRegex(dynamic, r"\(FLAGS_1\).*\bNOW\b|\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b")
                self.assertIn("GNU_RELRO", readelf("-W", "--program-headers", program))
                symbols = dynamic_symbols(program)
                self.assertIn("__stack_chk_fail", symbols)
                if fortified:
                    checked = {s for s in symbols if re.fullmatch(r"__\w+_chk", s)} - {"__stack_chk_fail"}
                    self.assertTrue(checked, "no fortified libc call")
                # Every unit of ours was compiled with stack clash probes, and
                # with control-flow protection where a program can be marked
                # protected (see start_files_mark_cet), as its debug file's
                # producer lines say.
                ident = build_id(program)
                debug = os.path.join(root, "usr/lib/debug/.build-id", ident[:2], ident[2:] + ".debug")
                # Ours are C++20; the rest come from the toolchain's static
                # libraries (a sanitizer build links runtime pieces of its own).
                producers = re.findall(r"DW_AT_producer\s*:.*?: (GNU C\+\+20 .*)",
                                       readelf("--debug-dump=info", "--dwarf-depth=1", debug))
                self.assertTrue(producers)
                for flag in ("-fstack-clash-protection",) + (("-fcf-protection",) if start_files_mark_cet() else ()):
                    self.assertEqual([p for p in producers if flag not in p], [], flag)
                if not fortified:
                    continue
                rc, report = hardening_report(program)
                self.assertEqual(len(report), 7, report)
                for check, verdict in report.items():
                    with self.subTest(check=check):
                        if check == "Stack clash protection" and verdict.startswith("unknown"):
                            continue  # its heuristic knows only probe loops; the probes are counted above
                        if check == "Control flow integrity" and not start_files_mark_cet():
                            continue  # no program linked here can be marked (see start_files_mark_cet)
                        self.assertTrue(verdict.startswith("yes"), "%s: %s" % (check, verdict))
                if start_files_mark_cet():
                    self.assertEqual(rc, 0, report)

    def test_changelog_names_the_package_version_and_its_maintainer(self):
        path = os.path.join(root, DOC, "changelog.Debian.gz")
        with open(path, "rb") as f:
            data = f.read()
        # gzip -9 -n: the highest level flag, no file name, no time stamp.
        self.assertEqual(data[:4], b"\x1f\x8b\x08\x00")
        self.assertEqual(data[4:8], b"\0\0\0\0")
        self.assertEqual(data[8], 2)
        text = gzip.decompress(data).decode()
        version = control("Version")
        self.assertRegex(version, r"^\d+\.\d+\.\d+-\w+$")
        self.assertTrue(text.startswith("tileproxy (%s) " % version), text.split("\n")[0])
        maintainer = control("Maintainer")
        self.assertRegex(maintainer, r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+\.[^<>@\s]+>$")
        self.assertNotIn("@localhost", maintainer)
        trailer = re.search(r"^ -- (.+?)  \w{3}, \d{2} \w{3} \d{4} ", text, re.M)
        self.assertIsNotNone(trailer, text)
        self.assertEqual(trailer.group(1), maintainer)
        with open(os.path.join(root, DOC, "copyright")) as f:
            self.assertIn("Upstream-Contact: %s\n" % maintainer, f.read())

    def test_lintian_finds_no_errors(self):
        lintian = shutil.which("lintian")
        if lintian is None:
            self.skipTest("lintian is not installed")
        proc = subprocess.run([lintian, "--no-tag-display-limit", package], capture_output=True, text=True,
                              timeout=300)
        errors = [line for line in proc.stdout.splitlines() if line.startswith("E: ")]
        self.assertEqual(errors, [], proc.stdout + proc.stderr)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def test_settings_file_lists_every_setting(self):
        with open(os.path.join(root, "etc/tileproxy/tileproxy.env")) as f:
            listed = set(re.findall(r"^#?(TILEPROXY_[A-Z0-9_]+)=", f.read(), re.M))
        names = setting_names()
        self.assertIn("TILEPROXY_MODE", names)
        self.assertEqual(names - listed, set())


class InstalledServer(unittest.TestCase):
    """The unpacked package's server, run as /usr/bin/tileproxy: the package
    tree is laid over /usr in a mount namespace of the server's own, so the
    program and its debug files sit where an installation puts them."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("unshare") is None:
            raise unittest.SkipTest("unshare is not installed")
        probe = subprocess.run(cls.namespace(["true"]), capture_output=True, text=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("no mount namespace with /usr overlaid here: " + probe.stderr.strip())
        cls.tmp = tempfile.mkdtemp(prefix="tileproxy-installed-")
        cls.probe = compile_probe(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @staticmethod
    def namespace(command):
        user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
        script = 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr && shift && exec "$@"'
        return ["unshare", "--mount"] + user + ["sh", "-c", script, "sh", root] + command

    def server(self, installed=True, preload=True):
        env = harness.preload_env(self.probe) if preload and self.probe else {}
        if installed:
            command = self.namespace(["/usr/bin/tileproxy"])
        else:
            command = [os.path.join(root, "usr/bin/tileproxy")]
        return harness.Server(command=command, env=env)

    def test_installed_server_answers(self):
        with self.server(preload=False) as server:
            status, _, _ = server.request("GET", "/wmts/no-such-source?x=1&y=1&z=1")
            self.assertEqual(status, 400)
            status, _, _ = server.request("GET", "/terrain/tilesterrain/")
            self.assertEqual(status, 404)
            self.assertTrue(server.wait_stdout('"/terrain/tilesterrain/"'), server.stdout())

    def test_panic_report_names_source_lines(self):
        if self.probe is None:
            self.skipTest("no C++ compiler for the panic probe")
        reports = {}
        for installed in (True, False):
            with self.server(installed=installed) as server:
                status, _, _ = server.request("GET", PANIC_PATH)
                self.assertEqual(status, 500)
                self.assertTrue(server.wait_stderr("panic probe\n"), server.stderr())
                self.assertTrue(server.wait_stderr("\x1b[0m"), server.stderr())
                reports[installed] = server.stderr()
        for frame in SOURCE_FRAMES:
            self.assertRegex(reports[True], frame)
        # The same stripped program without its debug files names no line of its own:
        # the lines above came from the packaged debug files.
        for frame in SOURCE_FRAMES:
            self.assertNotRegex(reports[False], frame)
        self.assertRegex(reports[False], re.escape(os.path.join(root, "usr/bin/tileproxy")) + r":0 \(0x")


# Runs in the throw-away system as root until its standard input closes: the
# stand-in upstreams (the public tile servers over TLS, the mirror, a SOCKS5
# proxy on 127.0.0.1:1080), their certificate authority where the service can
# read it.
STANDINS = r"""
import os, shutil, subprocess, sys
sys.path.insert(0, "/run/tileproxy-e2e")
import standin
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
net = standin.Network()
net.tiles.rule(77, delay=2.0, size=30000)  # a slow miss, for restarts
shutil.copy(net.tiles.ca_file, "/etc/tileproxy/standin-ca.pem")
print("ready", flush=True)
sys.stdin.read()
net.close()
"""

# One GET from inside the throw-away system: status and a digest of the body.
GET = r"""
import hashlib, http.client, json, sys
conn = http.client.HTTPConnection("127.0.0.1", 21133, timeout=30)
conn.request("GET", sys.argv[1])
resp = conn.getresponse()
body = resp.read()
print(json.dumps({"status": resp.status, "sha256": hashlib.sha256(body).hexdigest(), "size": len(body)}))
"""


# Clients inside the throw-away system, until standard input closes: 8 keep
# alive, each asking for a stored tile again and again; one asks for a slow
# miss once it has said "running". A kept-alive connection closed before any
# byte of an answer is asked again on a new one, as browsers do; anything else
# that is not the tile whole is a failure. Prints a JSON report at the end.
RESTART_CLIENTS = r"""
import http.client, json, sys, threading
path, size, slow = sys.argv[1], int(sys.argv[2]), sys.argv[3]
done = threading.Event()
lock = threading.Lock()
report = {"answers": 0, "asked_again": 0, "failures": [], "slow": None}

def ask(conn, target):
    conn.request("GET", target)
    resp = conn.getresponse()
    return resp.status, resp.read(), resp.will_close

def client():
    conn, used = None, False
    while not done.is_set():
        if conn is None:
            conn, used = http.client.HTTPConnection("127.0.0.1", 21133, timeout=30), False
        try:
            status, body, close = ask(conn, path)
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
            conn.close()
            conn = None
            with lock:
                if used:
                    report["asked_again"] += 1
                else:
                    report["failures"].append("new connection: %r" % e)
            continue
        except Exception as e:
            conn.close()
            conn = None
            with lock:
                report["failures"].append(repr(e))
            continue
        used = True
        with lock:
            report["answers"] += 1
            if status != 200 or len(body) != size:
                report["failures"].append("%d, %d bytes" % (status, len(body)))
        if close:
            conn.close()
            conn = None

threads = [threading.Thread(target=client) for _ in range(8)]
for t in threads:
    t.start()
print("running", flush=True)
try:
    status, body, _ = ask(http.client.HTTPConnection("127.0.0.1", 21133, timeout=60), slow)
    report["slow"] = [status, len(body)]
except Exception as e:
    report["slow"] = repr(e)
sys.stdin.read()
done.set()
for t in threads:
    t.join()
print(json.dumps(report))
"""


class ServiceUnit(unittest.TestCase):
    """The package installed with dpkg into a throw-away system whose PID 1 is
    systemd, and the service started from its unit, confinement and all."""

    STORE = "/var/lib/tileproxy/tiles"

    @classmethod
    def setUpClass(cls):
        reason = throwaway_system.unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        for tool in ("microsocks", "openssl", "ip"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        cls.system = throwaway_system.ThrowawaySystem()
        cls.system.start()
        cls.standins = None
        try:
            cls.install()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def install(cls):
        system = cls.system
        with open(package, "rb") as f:
            system.write("/run/tileproxy.deb", f.read())
        system.run(["dpkg", "--install", "/run/tileproxy.deb"])
        # The system has a /tmp of its own, and a checkout may well live in the
        # outer one: the stand-ins run from copies of their modules inside.
        for module in ("standin.py", "netns.py"):
            with open(os.path.join(harness.HERE, module), "rb") as f:
                system.write("/run/tileproxy-e2e/" + module, f.read())
        cls.standins = system.popen([sys.executable, "-c", STANDINS],
                                    env=dict(os.environ, TILEPROXY_E2E_NETNS="1"),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = cls.standins.stdout.readline()
        if ready.strip() != b"ready":
            raise RuntimeError("stand-ins did not start: " + cls.standins.stderr.read().decode())
        system.write("/etc/tileproxy/tileproxy.env",
                     "TILEPROXY_MIRROR_HOST=mirror.tiles.test\n"
                     "TILEPROXY_TIANDITU_TOKEN=%s\n"
                     "TILEPROXY_DRAIN_TIMEOUT=10\n"
                     "SSL_CERT_FILE=/etc/tileproxy/standin-ca.pem\n" % TOKEN, mode=0o600)
        cls.start_service()

    @classmethod
    def start_service(cls):
        cls.system.run(["systemctl", "restart", "tileproxy.service"])
        # systemd holds the socket: a connection is taken at once, and its
        # request answered once the new process serves.
        probe = cls.system.run([sys.executable, "-c", GET, "/wmts/nowhere?x=1&y=1&z=1"], check=False)
        if probe.returncode != 0 or json.loads(probe.stdout)["status"] != 400:
            raise RuntimeError("the service does not answer:\n" + probe.stderr + cls.journal())

    @classmethod
    def tearDownClass(cls):
        if cls.standins:
            cls.standins.stdin.close()
            harness.wait_or_kill(cls.standins, 10)
            cls.standins.stdout.close()
            cls.standins.stderr.close()
        cls.system.stop()

    @classmethod
    def journal(cls):
        return cls.system.run(["journalctl", "--no-pager", "-o", "cat", "-u", "tileproxy.service"],
                              check=False).stdout

    def get(self, path):
        return json.loads(self.system.run([sys.executable, "-c", GET, path]).stdout)

    def main_pid(self):
        return self.system.run(["systemctl", "show", "-P", "MainPID", "tileproxy.service"]).stdout.strip()

    def test_serves_fetches_through_socks5_and_writes_the_store(self):
        cases = (  # source, x, how the upstream is reached
            ("osm", 1, "through the SOCKS5 proxy on 127.0.0.1:1080"),
            ("tianditu", 2, "directly, its host name resolved by the system"),
            ("ostrel", 3, "directly over plain HTTP to the mirror"),
        )
        for source, x, how in cases:
            with self.subTest(source=source, reached=how):
                path = "/wmts/%s?x=%d&y=1&z=2" % (source, x)
                first = self.get(path)
                self.assertEqual(first["status"], 200, self.journal())
                tile = "%s/%s/tiles_v1/2/%d/1.png" % (self.STORE, source, x)
                stored = self.system.run(["stat", "-c", "%U %a %s", tile], check=False)
                self.assertEqual(stored.stdout.split(), ["tileproxy", "644", str(first["size"])],
                                 stored.stderr + self.journal())
                self.assertEqual(self.system.run(["sha256sum", tile]).stdout.split()[0], first["sha256"])
                # Asked again, the tile comes from the store.
                self.assertEqual(self.get(path), first)
        journal = self.journal()
        # Each fetched once (other tests fetch other tiles).
        ours = r"^RESOURCE: \{\} \S*(?:/2/1/1\.png|[?&]x=2&y=1&l=2&|[?&]x=3&y=1&z=2)"
        self.assertEqual(len(re.findall(ours, journal, re.M)), len(cases), journal)
        self.assertRegex(journal, r"RESOURCE: \{\} https://[abc]\.tile\.openstreetmap\.org/2/1/1\.png")

    def test_confinement_is_in_force(self):
        pid = self.main_pid()
        status = dict(line.split(":", 1) for line in
                      self.system.run(["cat", "/proc/%s/status" % pid]).stdout.splitlines() if ":" in line)
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertEqual(status["Seccomp"].strip(), "2")
        self.assertEqual(status["CapBnd"].strip(), "0000000000000000")
        self.assertEqual(status["CapEff"].strip(), "0000000000000000")
        uid = self.system.run(["id", "-u", "tileproxy"]).stdout.strip()
        self.assertEqual(status["Uid"].split()[0], uid)
        # Its own user namespace, and a /proc that shows it nothing of others.
        uid_map = self.system.run(["cat", "/proc/%s/uid_map" % pid]).stdout.split()
        self.assertNotEqual(uid_map[:3], ["0", "0", "4294967295"], uid_map)
        mounts = self.system.run(["cat", "/proc/%s/mountinfo" % pid]).stdout
        proc_mount = next(l for l in mounts.splitlines() if l.split()[4] == "/proc")
        self.assertIn("hidepid=invisible", proc_mount)
        self.assertIn("subset=pid", proc_mount)
        root_mount = next(l for l in mounts.splitlines() if l.split()[4] == "/")
        self.assertIn("ro", root_mount.split()[5].split(","))

    def test_panic_report_under_the_unit_names_source_lines(self):
        library = compile_probe(scratch)
        if library is None:
            self.skipTest("no C++ compiler for the panic probe")
        with open(library, "rb") as f:
            self.system.write("/usr/local/lib/tileproxy-panic-probe.so", f.read())
        dropin = "/run/systemd/system/tileproxy.service.d/panic-probe.conf"
        self.system.write(dropin, "[Service]\nEnvironment=LD_PRELOAD=/usr/local/lib/tileproxy-panic-probe.so\n"
                                  "Environment=ASAN_OPTIONS=verify_asan_link_order=0\n")
        try:
            self.system.run(["systemctl", "daemon-reload"])
            self.start_service()
            self.assertEqual(self.get(PANIC_PATH)["status"], 500)
            deadline = time.time() + 10
            journal = self.journal()
            while "panic probe" not in journal and time.time() < deadline:
                time.sleep(0.1)
                journal = self.journal()
            report = journal[journal.index("panic probe"):]
            for frame in SOURCE_FRAMES:
                self.assertRegex(report, frame)
        finally:
            self.system.run(["rm", "-f", dropin])
            self.system.run(["systemctl", "daemon-reload"])
            self.start_service()

    def test_restarts_lose_no_request(self):
        """systemctl restart with the socket unit and a drain: clients that
        connect meanwhile wait instead of being refused, the miss in flight is
        answered whole; then the handover through a second unit on the same
        socket, made by the README's own command."""
        tile = os.urandom(20000)
        self.system.write(self.STORE + "/google/tiles_v1/3/3/3.png", tile)
        self.system.run(["chown", "-R", "tileproxy:tileproxy", self.STORE + "/google"])
        with open(os.path.join(root, DOC, "README.md")) as f:
            readme = f.read()
        make_next = re.search(r"^(sed .*tileproxy-next\.service >/dev/null)$", readme, re.M | re.S)
        self.assertIsNotNone(make_next, "no command for a second unit in the README")
        clients = self.system.popen([sys.executable, "-c", RESTART_CLIENTS, "/wmts/google?x=3&y=3&z=3",
                                     str(len(tile)), "/wmts/osm?x=77&y=1&z=9"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(clients.stdout.readline().strip(), b"running")
            time.sleep(0.5)  # the slow miss is at the upstream now
            before = self.main_pid()
            self.system.run(["systemctl", "restart", "tileproxy.service"])
            self.assertNotEqual(self.main_pid(), before)
            self.system.run(["sh", "-c", make_next.group(1).replace("sudo ", "")])
            self.system.run(["systemctl", "daemon-reload"])
            self.system.run(["systemctl", "start", "tileproxy-next.service"])
            self.system.run(["systemctl", "restart", "tileproxy.service"])
            self.system.run(["systemctl", "stop", "tileproxy-next.service"])
            time.sleep(0.5)
        finally:
            clients.stdin.close()
            out = clients.stdout.read()
            harness.wait_or_kill(clients, 30)
            self.system.run(["rm", "-f", "/etc/systemd/system/tileproxy-next.service"])
            self.system.run(["systemctl", "daemon-reload"])
        said = clients.stderr.read()
        clients.stdout.close()
        clients.stderr.close()
        self.assertTrue(out, said)
        report = json.loads(out)
        self.assertEqual(report["failures"], [], self.journal()[-3000:])
        self.assertEqual(report["slow"], [200, 30000], self.journal()[-3000:])
        self.assertGreater(report["answers"], 100)
        state = self.system.run(["systemctl", "is-active", "tileproxy.socket", "tileproxy.service"],
                                check=False).stdout.split()
        self.assertEqual(state, ["active", "active"])

    def test_stop_is_a_clean_stop(self):
        # The server ends with status 2 on the stop signal; the unit takes that for success.
        try:
            self.system.run(["systemctl", "stop", "tileproxy.service"])
            state = self.system.run(["systemctl", "is-failed", "tileproxy.service"], check=False).stdout.strip()
            self.assertEqual(state, "inactive", self.journal())
            stop = self.journal().rsplit("Stopping tileproxy.service", 1)[-1]
            self.assertIn("Deactivated successfully", stop)
            self.assertNotIn("Failed with result", stop)
        finally:
            self.start_service()


if __name__ == "__main__":
    unittest.main()
