#include "console/console.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <linux/futex.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tileproxy::console {
namespace {

// Room for a burst of many thousand lines; past it callers wait for the writer.
constexpr size_t kQueueLimit = 4 << 20;
// One write(2) at most: space frees as the output takes it, so a slow reader
// slows callers down to its pace instead of stopping them for a whole queue.
// A write that takes long (a pipe read slowly) halves the next, down to a few
// lines, so that room frees each time the reader takes a little; quick writes
// double it again.
constexpr size_t kMaxWrite = 64 << 10;
constexpr size_t kMinWrite = 512;
// A pipe or socket takes a blocking write whole before it returns, and a full
// pipe takes bytes only a page at a time as its reader frees one: 64 KB into a
// pipe read at 1 KB/s is a minute in one write(2), with its queue space long
// given away to callers that then wait all that minute. Writes of at most
// PIPE_BUF each wait for one page at most, so room frees at the reader's pace.
constexpr size_t kStreamWrite = PIPE_BUF;
constexpr std::chrono::milliseconds kSlowWrite(20), kQuickWrite(2);
// How long the writer waits for more lines after a write before it sleeps.
constexpr std::chrono::microseconds kLinger(500);

// The queue holds runs: a header naming the descriptor and the run's length,
// then its bytes. A text for the same descriptor as the last run extends it,
// so a burst of request lines leaves in few contiguous writes.
struct RunHeader {
  int32_t fd;
  uint32_t length;
};

// The most one write(2) to fd may carry: pipes and sockets take small pieces,
// files and terminals large ones.
size_t writeCap(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return kStreamWrite;
  return kMaxWrite;
}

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

// The writer's sleep and its wake-up: a futex word bumped for each wake-up.
// A condition variable would do, but the writer sleeps after nearly every line
// at a browser's pace, and its wait costs several times what the bare system
// call does. What the word guards is the queue's mutex's business; the word
// only says "look again".
class WakeWord {
 public:
  uint32_t Seen() const { return word_.load(std::memory_order_acquire); }
  // Sleeps while the word is still `seen` (returns at once when it moved).
  void Wait(uint32_t seen) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
  // Under the queue's lock: the sleeper that read the word before it either
  // sees the new value or is woken by Wake.
  void Bump() { word_.fetch_add(1, std::memory_order_release); }
  void Wake() { ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

 private:
  std::atomic<uint32_t> word_{0};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

class Queue {
 public:
  int Write(int fd, std::string_view text) {
    if (text.empty()) return 0;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Without the writer, written at once; the lock keeps texts whole and in order.
      if (!running_) return writeFully(fd, text.data(), text.size());
      // Only the room this text needs: the writer frees space piece by piece.
      // A text larger than the whole queue still goes, once the queue is empty.
      if (used() == 0 || used() + text.size() + sizeof(RunHeader) <= kQueueLimit) break;
      ++roomWaiters_;
      room_.wait(lock);
      --roomWaiters_;
    }
    if (appended_ == written_) progressAt_.store(nowTicks(), std::memory_order_relaxed);
    append(fd, text);
    bool wake = writerIdle_;
    writerIdle_ = false;  // one wake-up per idle spell is enough
    if (wake) work_.Bump();
    lock.unlock();
    if (wake) work_.Wake();
    return 0;
  }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    progressAt_.store(nowTicks(), std::memory_order_relaxed);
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
      work_.Bump();
      writer = std::move(writer_);
    }
    work_.Wake();
    writer.join();
  }

  // The last progress is the last completed write, or the moment texts came
  // to an empty queue: an output idle for an hour is not stalled by its first
  // new line.
  Progress GetProgress() {
    std::lock_guard<std::mutex> lock(mu_);
    auto at = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(progressAt_.load(std::memory_order_relaxed))));
    return Progress{at, running_ && appended_ > written_};
  }

  std::chrono::milliseconds StalledFor() const {
    if (writtenSeen_.load(std::memory_order_acquire) >= appendedSeen_.load(std::memory_order_acquire)) {
      return std::chrono::milliseconds(0);
    }
    int64_t since = nowTicks() - progressAt_.load(std::memory_order_relaxed);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(std::max<int64_t>(since, 0)));
  }

  static Queue& instance() {
    static Queue* q = new Queue();  // never destroyed: exit handlers may still write
    return *q;
  }

 private:
  static int64_t ticksOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static int64_t nowTicks() { return ticksOf(std::chrono::steady_clock::now()); }

  size_t used() const { return pending_.size() - head_; }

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
    appendedSeen_.store(appended_, std::memory_order_release);
  }

  int headFd() const {
    RunHeader h;
    std::memcpy(&h, pending_.data() + head_, sizeof h);
    return h.fd;
  }

  // Moves the next piece of the first run into piece: at most `limit` bytes,
  // ending after a line break when the run is longer, so each write carries
  // whole lines. The space it held is free for callers at once.
  int takePiece(std::string& piece, size_t limit) {
    RunHeader h;
    std::memcpy(&h, pending_.data() + head_, sizeof h);
    const char* bytes = pending_.data() + head_ + sizeof h;
    size_t n = h.length;
    if (n > limit) {
      const void* nl = memrchr(bytes, '\n', limit);
      n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes) + 1 : limit;
    }
    piece.assign(bytes, n);
    if (n == h.length) {
      if (lastRun_ == head_) lastRun_ = kNone;
      head_ += sizeof h + n;
    } else {
      // The rest of the run keeps a header of its own, just before its bytes.
      bool last = lastRun_ == head_;
      head_ += n;
      h.length -= static_cast<uint32_t>(n);
      std::memcpy(pending_.data() + head_, &h, sizeof h);
      if (last) lastRun_ = head_;
    }
    if (head_ == pending_.size()) {
      pending_.clear();
      head_ = 0;
      lastRun_ = kNone;
    } else if (head_ > kMaxWrite && head_ > pending_.size() / 2) {
      pending_.erase(0, head_);  // amortised: each byte is moved at most once on average
      if (lastRun_ != kNone) lastRun_ -= head_;
      head_ = 0;
    }
    return h.fd;
  }

  void run() {
    std::string piece;
    piece.reserve(kMaxWrite);
    size_t limit = kMaxWrite, cap = kMaxWrite;
    int capFd = -1;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (used() == 0 && !stopping_) {
        writerIdle_ = true;
        uint32_t seen = work_.Seen();
        lock.unlock();
        work_.Wait(seen);
        lock.lock();
      }
      writerIdle_ = false;
      if (used() == 0) break;  // stopping, and everything is out
      if (int next = headFd(); next != capFd) {
        // Asked once per change of stream, outside the lock: only this thread
        // takes from the queue's head, so the run stays where it is.
        lock.unlock();
        cap = writeCap(next);
        capFd = next;
        lock.lock();
      }
      int fd = takePiece(piece, std::min(limit, cap));
      if (roomWaiters_ > 0) room_.notify_all();
      lock.unlock();

      // A failed stream (closed, gone) loses its own texts only.
      auto began = std::chrono::steady_clock::now();
      writeFully(fd, piece.data(), piece.size());
      auto ended = std::chrono::steady_clock::now();
      auto took = ended - began;
      if (took > kSlowWrite) limit = std::max(limit / 2, kMinWrite);
      else if (took < kQuickWrite) limit = std::min(limit * 2, kMaxWrite);

      lock.lock();
      written_ += piece.size();
      writtenSeen_.store(written_, std::memory_order_release);
      progressAt_.store(ticksOf(ended), std::memory_order_relaxed);
      if (flushWaiters_ > 0) drained_.notify_all();
      if (used() == 0 && !stopping_) {
        // Linger a moment before sleeping: under load the next lines come
        // within it, and the writer collects them without any request thread
        // paying a wake-up. Only after a quiet spell does a line wake it.
        if (pending_.capacity() > kQueueLimit) std::string().swap(pending_);
        lock.unlock();
        std::this_thread::sleep_for(kLinger);
        lock.lock();
      }
    }
    // Still under the lock: from here on every text is written at once.
    running_ = false;
    stopping_ = false;
    written_ = appended_;
    writtenSeen_.store(written_, std::memory_order_release);
    drained_.notify_all();
    room_.notify_all();
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::mutex mu_;
  WakeWord work_;
  std::condition_variable room_, drained_;
  std::string pending_;
  size_t head_ = 0;  // pending_ before it is written already
  size_t lastRun_ = kNone;
  uint64_t appended_ = 0, written_ = 0;
  // Read without the lock by StalledFor: the two counts, and when the output
  // last moved (a write completed, or lines came to a drained queue).
  std::atomic<uint64_t> appendedSeen_{0}, writtenSeen_{0};
  std::atomic<int64_t> progressAt_{0};
  int roomWaiters_ = 0, flushWaiters_ = 0;
  bool running_ = false, stopping_ = false, writerIdle_ = false;
  std::thread writer_;
};

}  // namespace

int Write(int fd, std::string_view text) { return Queue::instance().Write(fd, text); }
int Out(std::string_view text) { return Write(1, text); }
int Err(std::string_view text) { return Write(2, text); }

void StartWriter() { Queue::instance().Start(); }
bool Flush(std::chrono::milliseconds limit) { return Queue::instance().Flush(limit); }
void StopWriter() { Queue::instance().Stop(); }
Progress GetProgress() { return Queue::instance().GetProgress(); }
std::chrono::milliseconds StalledFor() { return Queue::instance().StalledFor(); }

}  // namespace tileproxy::console
