#include "console/console.hpp"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tileproxy::console {
namespace {

// Room for a burst of many thousand lines; past it callers wait for the writer.
constexpr size_t kQueueLimit = 4 << 20;
// How long the writer waits for more lines after a batch before it sleeps.
constexpr std::chrono::microseconds kLinger(500);

// The queue holds runs: a header naming the descriptor and the run's length,
// then its bytes. A text for the same descriptor as the last run extends it,
// so a batch of request lines leaves as one contiguous write.
struct RunHeader {
  int32_t fd;
  uint32_t length;
};

// Writes all of data to fd, waiting out a descriptor that someone else put in
// non-blocking mode. Returns 0 or the errno that ended it.
int writeFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

class Queue {
 public:
  int Write(int fd, std::string_view text) {
    if (text.empty()) return 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Without the writer, written at once; the lock keeps texts whole and in order.
      if (!running_) return writeFully(fd, text.data(), text.size());
      // A text larger than the whole queue still goes, once the queue is empty.
      if (pending_.empty() || pending_.size() + text.size() + sizeof(RunHeader) <= kQueueLimit) break;
      ++roomWaiters_;
      room_.wait(lock);
      --roomWaiters_;
    }
    append(fd, text);
    bool wake = writerIdle_;
    writerIdle_ = false;  // one wake-up per idle spell is enough
    lock.unlock();
    if (wake) work_.notify_one();
    return 0;
  }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    lastWrite_ = std::chrono::steady_clock::now();
    writer_ = std::thread([this] { run(); });
    static bool registered = false;
    if (!registered) {
      registered = true;
      // An exit() from anywhere must not lose what was handed over.
      std::atexit([] { instance().Flush(std::chrono::seconds(5)); });
    }
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!running_) return true;
    uint64_t target = appended_;
    ++flushWaiters_;
    bool done = drained_.wait_for(lock, limit, [&] { return written_ >= target || !running_; });
    --flushWaiters_;
    return done;
  }

  void Stop() {
    std::thread writer;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!running_ || stopping_) return;
      stopping_ = true;
      writerIdle_ = false;
      work_.notify_one();
      writer = std::move(writer_);
    }
    writer.join();
  }

  Progress GetProgress() {
    std::lock_guard<std::mutex> lock(mu_);
    return Progress{lastWrite_, running_ && appended_ > written_};
  }

  static Queue& instance() {
    static Queue* q = new Queue();  // never destroyed: exit handlers may still write
    return *q;
  }

 private:
  void append(int fd, std::string_view text) {
    RunHeader h{};
    if (lastRun_ != kNone) std::memcpy(&h, pending_.data() + lastRun_, sizeof h);
    if (lastRun_ != kNone && h.fd == fd && h.length + text.size() <= UINT32_MAX) {
      h.length += static_cast<uint32_t>(text.size());
      std::memcpy(pending_.data() + lastRun_, &h, sizeof h);
    } else {
      h = RunHeader{fd, static_cast<uint32_t>(text.size())};
      lastRun_ = pending_.size();
      pending_.append(reinterpret_cast<const char*>(&h), sizeof h);
    }
    pending_.append(text);
    appended_ += text.size();
  }

  void run() {
    std::string batch;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (pending_.empty() && !stopping_) {
        writerIdle_ = true;
        work_.wait(lock);
      }
      writerIdle_ = false;
      if (pending_.empty()) break;  // stopping, and everything is out
      batch.swap(pending_);
      lastRun_ = kNone;
      uint64_t upto = appended_;
      if (roomWaiters_ > 0) room_.notify_all();
      lock.unlock();

      writeBatch(batch);
      batch.clear();
      if (batch.capacity() > kQueueLimit) std::string().swap(batch);

      lock.lock();
      written_ = upto;
      lastWrite_ = std::chrono::steady_clock::now();
      if (flushWaiters_ > 0) drained_.notify_all();
      if (pending_.empty() && !stopping_) {
        // Linger a moment before sleeping: under load the next lines come
        // within it, and the writer collects them without any request thread
        // paying a wake-up. Only after a quiet spell does a line wake it.
        lock.unlock();
        std::this_thread::sleep_for(kLinger);
        lock.lock();
      }
    }
    // Still under the lock: from here on every text is written at once.
    running_ = false;
    stopping_ = false;
    written_ = appended_;
    drained_.notify_all();
    room_.notify_all();
  }

  static void writeBatch(const std::string& batch) {
    size_t at = 0;
    while (at + sizeof(RunHeader) <= batch.size()) {
      RunHeader h;
      std::memcpy(&h, batch.data() + at, sizeof h);
      at += sizeof h;
      // A failed stream (closed, gone) loses its own run only.
      writeFully(h.fd, batch.data() + at, h.length);
      at += h.length;
    }
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::mutex mu_;
  std::condition_variable work_, room_, drained_;
  std::string pending_;
  size_t lastRun_ = kNone;
  uint64_t appended_ = 0, written_ = 0;
  int roomWaiters_ = 0, flushWaiters_ = 0;
  bool running_ = false, stopping_ = false, writerIdle_ = false;
  std::thread writer_;
  std::chrono::steady_clock::time_point lastWrite_{};
};

}  // namespace

int Write(int fd, std::string_view text) { return Queue::instance().Write(fd, text); }
int Out(std::string_view text) { return Write(1, text); }
int Err(std::string_view text) { return Write(2, text); }

void StartWriter() { Queue::instance().Start(); }
bool Flush(std::chrono::milliseconds limit) { return Queue::instance().Flush(limit); }
void StopWriter() { Queue::instance().Stop(); }
Progress GetProgress() { return Queue::instance().GetProgress(); }

}  // namespace tileproxy::console
