// Read leases on held files (fcntl F_SETLEASE): the kernel holds back anyone
// who opens a held file for writing, or truncates it, until we have let it go,
// and tells us by a signal. A thread of our own hears it, marks the file's entry
// as changed and gives the lease up, so the writer goes on only once no request
// can take the held file as it was: a write in place is never answered with the
// old length, and a held file needs no system call per use to be sure of it.
// Where no lease can be had (a file not ours without CAP_LEASE, one open for
// writing, a file system others write to as well, or one without leases), the
// table looks at the descriptor's own status on every use instead.
#pragma once
#include <atomic>
#include <memory>

namespace tileproxy::hot {

// Blocks the lease signals in the calling thread. Call first thing in main,
// before any thread starts, so that every thread inherits the blocked set;
// without it no lease is ever taken (an unblocked lease signal would end the
// process).
void BlockLeaseSignals();

// Starts the thread that hears lease breaks, once; leases are taken from then
// on (only when BlockLeaseSignals came first).
void StartLeases();

// A lease held on one open file; given up when this goes.
class Lease {
 public:
  Lease(int fd, std::shared_ptr<std::atomic<bool>> broken) : fd_(fd), broken_(std::move(broken)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Someone has opened the file for writing or truncated it since.
  bool Broken() const { return broken_->load(std::memory_order_acquire); }

 private:
  int fd_;
  std::shared_ptr<std::atomic<bool>> broken_;
};

// A read lease on fd (a regular file open for reading), or none.
std::unique_ptr<Lease> TakeLease(int fd);

}  // namespace tileproxy::hot
