/*
 * Takes the smaller of two CPU counts, the scheduler's affinity mask and the tightest cgroup
 * quota. For the quota it reads /proc/self/cgroup, climbs from each matching cgroup to the root,
 * and has QuotaCPUs turn each level's text into a count. A file that can't be opened reads as
 * empty text, which counts as no quota.
 */
#include "sys/cpus.hpp"

#include <charconv>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>

namespace tileproxy::sys {
namespace {

std::optional<long long> number(std::string_view text) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must parse: "100x" stops at the x and gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned affinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the mask can't be read; hardware_concurrency may return 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The tightest quota on the way from this process's cgroup up to the root.
std::optional<unsigned> cgroupCPUs() {
  std::optional<unsigned> best;
  auto take = [&](std::optional<unsigned> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  std::istringstream lines(readFile("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    // cgroup v2: "0::/path"; v1: "N:cpu,cpuacct:/path".
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    // The added commas make this a whole-name match: "cpu,cpuacct" passes, "cpuset" doesn't.
    bool v1cpu = (',' + controllers + ',').find(",cpu,") != std::string::npos;
    if (!v2 && !v1cpu) continue;
    for (;;) {
      std::string dir = (v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu") + (path == "/" ? "" : path);
      if (v2) {
        take(QuotaCPUs(readFile(dir + "/cpu.max")));
      } else {
        std::string quota = readFile(dir + "/cpu.cfs_quota_us"), period = readFile(dir + "/cpu.cfs_period_us");
        while (!quota.empty() && quota.back() == '\n') quota.pop_back();
        while (!period.empty() && period.back() == '\n') period.pop_back();
        // Joined in cpu.max's form, so one parser serves both versions.
        take(QuotaCPUs(quota + " " + period));
      }
      if (path.empty() || path == "/") break;
      size_t slash = path.rfind('/');
      // "/a/b" becomes "/a", then "/", which is still read before the loop ends.
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return best;
}

}  // namespace

std::optional<unsigned> QuotaCPUs(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = number(cpuMax.substr(0, space));  // "max" (or v1's -1): no quota
  auto period = number(cpuMax.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Adding period - 1 rounds up: 250000 over 100000 is 349999 / 100000 = 3.
  return static_cast<unsigned>(std::max<long long>(1, (*quota + *period - 1) / *period));
}

unsigned UsableCPUs() {
  unsigned n = affinityCPUs();
  // A quota only lowers the count: with 8 CPUs, a quota of 2 gives 2, one of 16 leaves 8.
  if (auto q = cgroupCPUs(); q && *q < n) n = *q;
  return std::max(1u, n);
}

}  // namespace tileproxy::sys
