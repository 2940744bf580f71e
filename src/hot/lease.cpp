#include "hot/lease.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tileproxy::hot {
namespace {

// The signal a lease break is told by (with the descriptor in its siginfo);
// SIGIO comes instead when the queue of such signals overflows.
int leaseSignal() { return SIGRTMIN + 1; }

sigset_t leaseSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, leaseSignal());
  sigaddset(&set, SIGIO);
  return set;
}

// Leases are kept by this kernel alone: on a file system that other machines
// write to (NFS, SMB, a FUSE mount such as GlusterFS) their writes break none.
// So only on local file systems, whose every writer opens the file here.
bool localFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

std::atomic<bool> blocked{false};
std::atomic<bool> running{false};

// The leases held, by descriptor: what the thread marks when one breaks.
struct Leases {
  std::mutex lock;  // taken when a file is held or let go, and on a break: never per request
  std::unordered_map<int, std::shared_ptr<std::atomic<bool>>> byFd;
};
Leases& leases() {
  static Leases* l = new Leases();  // lives through exit: request threads may still let files go
  return *l;
}

// Marks the file as changed, then lets the writer go on.
void breakLease(int fd, const std::shared_ptr<std::atomic<bool>>& broken) {
  if (broken) broken->store(true, std::memory_order_release);
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
}

void hearBreaks(int sfd) {
  for (;;) {
    signalfd_siginfo info{};
    ssize_t n = ::read(sfd, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    // What to break is taken under the lock, the system calls made after it.
    std::vector<std::pair<int, std::shared_ptr<std::atomic<bool>>>> due;
    {
      Leases& l = leases();
      std::lock_guard<std::mutex> guard(l.lock);
      if (static_cast<int>(info.ssi_signo) == leaseSignal()) {
        auto it = l.byFd.find(info.ssi_fd);
        // A descriptor let go meanwhile (and perhaps taken again) is no harm:
        // the newer file is merely opened afresh once more.
        due.emplace_back(info.ssi_fd, it == l.byFd.end() ? nullptr : it->second);
      } else {
        // Breaks were lost: which files they were for is not known, so all go.
        due.assign(l.byFd.begin(), l.byFd.end());
      }
    }
    for (auto& [fd, broken] : due) breakLease(fd, broken);
  }
}

}  // namespace

void BlockLeaseSignals() {
  sigset_t set = leaseSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0) blocked = true;
}

void StartLeases() {
  if (!blocked || running) return;
  sigset_t set = leaseSignals();
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return;
  std::thread(hearBreaks, sfd).detach();
  running = true;
}

Lease::~Lease() {
  Leases& l = leases();
  std::lock_guard<std::mutex> guard(l.lock);
  auto it = l.byFd.find(fd_);
  if (it != l.byFd.end() && it->second == broken_) l.byFd.erase(it);
}

std::unique_ptr<Lease> TakeLease(int fd) {
  if (!running.load(std::memory_order_relaxed) || !localFileSystem(fd)) return nullptr;
  if (::fcntl(fd, F_SETSIG, leaseSignal()) != 0 || ::fcntl(fd, F_SETOWN, ::getpid()) != 0) return nullptr;
  auto broken = std::make_shared<std::atomic<bool>>(false);
  {
    // Registered before the lease is taken: a break may come at once.
    Leases& l = leases();
    std::lock_guard<std::mutex> guard(l.lock);
    l.byFd[fd] = broken;
  }
  auto lease = std::make_unique<Lease>(fd, broken);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return nullptr;  // the Lease's going unregisters it
  return lease;
}

}  // namespace tileproxy::hot
