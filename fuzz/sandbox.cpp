#include "sandbox.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace tileproxy::fuzz {
namespace {

std::string scratch;
int home = -1;  // the working directory libFuzzer was started in

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(1);
}

void writeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("create " + path);
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) fail("write " + path);
  ::close(fd);
}

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + part);
    }
  }
}

void put(const std::string& rel, std::string_view data) {
  std::string path = scratch + "/" + rel;
  makeDirs(path.substr(0, path.rfind('/')));
  writeFile(path, data);
}

std::string pattern(std::string_view head, size_t size) {
  std::string out(head);
  for (size_t i = 0; out.size() < size; ++i) out.push_back(static_cast<char>('a' + i % 26));
  out.resize(size);
  return out;
}

int fixTime(const char* path, const struct stat*, int, struct FTW*) {
  const struct timespec t[2] = {{1614834367, 0}, {1614834367, 0}};  // 2021-03-04 05:06:07 UTC
  return ::utimensat(AT_FDCWD, path, t, AT_SYMLINK_NOFOLLOW);
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The fixture: a few stored tiles (one empty, one a directory, one a FIFO,
// one with a writer's leftover temporary beside it) and a terrain tree with
// every kind of entry the file server tells apart.
void buildFixture() {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  put("tiles/osm/tiles_v1/3/4/5.png", pattern(png, 2048));
  put("tiles/osm/tiles_v1/3/4/.6.png.tmp-1-0", pattern(png, 1500));
  put("tiles/google/tiles_v1/0/0/0.png", pattern("\xff\xd8\xff\xe0", 1500));
  put("tiles/google_en/tiles_v1/-3/-1/-2.png", pattern(png, 1100));
  put("tiles/tianditu/tiles_v1/18/1/1.png", pattern(png, 1024));
  put("tiles/ostrel/tiles_v1/1/1/1.png", "");
  makeDirs(scratch + "/tiles/osm/tiles_v1/2/2/2.png");
  // A FIFO in a tile's place and in the terrain tree: opening one must never wait.
  makeDirs(scratch + "/tiles/osm/tiles_v1/3/3");
  if (::mkfifo((scratch + "/tiles/osm/tiles_v1/3/3/3.png").c_str(), 0644) != 0) fail("mkfifo in the store");

  put("tiles/tilesterrain/layer.json", R"({"tilejson":"2.1.0","format":"quantized-mesh-1.0","tiles":["{z}/{x}/{y}.terrain"]})");
  put("tiles/tilesterrain/0/0/0.terrain", pattern(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), 600));
  put("tiles/tilesterrain/0/0/1.terrain", pattern(std::string("\x00\x01\x02\x03", 4), 300));
  put("tiles/tilesterrain/empty.terrain", "");
  put("tiles/tilesterrain/big.bin", pattern("", 100000));
  put("tiles/tilesterrain/notes.txt", "plain text\n");
  put("tiles/tilesterrain/sniffed", "<!DOCTYPE html><title>x</title>");
  put("tiles/tilesterrain/site/index.html", "<p>index</p>\n");
  put("tiles/tilesterrain/a b/c%20d.json", "{}");
  makeDirs(scratch + "/tiles/tilesterrain/emptydir");
  if (::mkfifo((scratch + "/tiles/tilesterrain/fifo.terrain").c_str(), 0644) != 0) fail("mkfifo in the terrain tree");

  // A fixed modification time keeps conditional requests reproducible.
  if (::nftw(scratch.c_str(), fixTime, 16, FTW_PHYS) != 0) fail("set the fixture's times");
}

void removeScratch() {
  if (!scratch.empty()) ::nftw(scratch.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool writeProc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A network namespace of our own holds only a loopback interface that is down:
// every connection attempt fails at once, and nothing can leave.
bool privateNetwork() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // Keep our own ids inside, so that the files we create stay ours.
  writeProc("/proc/self/setgroups", "deny");
  return writeProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         writeProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

bool listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// libFuzzer writes artifacts relative to the working directory at the moment
// of a crash, which is the scratch directory: give it an absolute prefix.
void absoluteArtifacts(int* argc, char*** argv, const std::string& cwd) {
  static std::vector<std::string> store;
  static std::vector<char*> args;
  bool prefixGiven = false;
  for (int i = 0; i < *argc; ++i) {
    std::string a = (*argv)[i];
    for (std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      if (a.rfind(flag, 0) == 0) {
        prefixGiven = true;
        std::string value = a.substr(flag.size());
        if (!value.empty() && value[0] != '/') a = std::string(flag) + cwd + "/" + value;
      }
    }
    store.push_back(a);
  }
  if (!prefixGiven) store.push_back("-artifact_prefix=" + cwd + "/");
  for (auto& s : store) args.push_back(s.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(store.size());
  *argv = args.data();
}

}  // namespace

void EnterSandbox(int* argc, char*** argv) {
  // Upstream traffic goes to closed loopback ports either way; the proxy
  // variables must be set before the upstream client first reads them.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  for (const char* v : {"https_proxy", "http_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  if (!privateNetwork()) {
    std::fprintf(stderr, "fuzz sandbox: no private network namespace (%s); using closed loopback ports\n",
                 std::strerror(errno));
    // osm and google fetches go through a SOCKS5 proxy on 1080; one that answers would take them out.
    for (uint16_t port : {1080, 9}) {
      if (listening(port)) {
        std::fprintf(stderr, "fuzz sandbox: something listens on 127.0.0.1:%u; refusing to run\n", port);
        std::_Exit(1);
      }
    }
  }

  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) fail("getcwd");
  home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home < 0) fail("open the working directory");
  absoluteArtifacts(argc, argv, cwd);

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tileproxy-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp " + tmpl);
  scratch = tmpl;
  std::atexit(removeScratch);
  buildFixture();
}

const std::string& ScratchDir() { return scratch; }

InScratch::InScratch() : previous_(home) {
  if (::chdir(scratch.c_str()) != 0) fail("chdir " + scratch);
}

InScratch::~InScratch() {
  if (::fchdir(previous_) != 0) fail("fchdir");
}

}  // namespace tileproxy::fuzz
