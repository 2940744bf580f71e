// The drain a stop signal begins when a drain time is set: the listeners stop
// taking connections, every request already taken in is answered (the last
// answer on each connection saying "Connection: close"), connections idling
// between requests are closed, and the process ends once nothing is under way
// (stop_signals.hpp ends it). This holds the state every part reads and the
// parts that take part.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>

namespace tileproxy::drain {

class Drain;

// A listener's part in a drain, for as long as this lives: stop is called once
// when the drain begins, on the thread that begins it (so it only hands work
// to the listener's own threads); busy says whether work it took in is still
// under way, and is asked again and again until the process ends.
class Part {
 public:
  Part(Drain& drain, std::function<void()> stop, std::function<bool()> busy);
  ~Part();
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

 private:
  friend class Drain;
  Drain& drain_;
  std::function<void()> stop_;
  std::function<bool()> busy_;
  Part* next_ = nullptr;
};

class Drain {
 public:
  // Whether the drain has begun: from any thread, a plain load (read per request).
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }
  // Begins the drain and tells every part to stop; later calls do nothing.
  void Begin();
  // Whether a part still has work under way.
  bool Busy() const;

 private:
  friend class Part;
  std::atomic<bool> draining_{false};
  mutable std::mutex mu_;  // the parts; never held on the request path
  Part* parts_ = nullptr;  // a list, so the process's drain needs no destructor
};

namespace detail {
inline constinit Drain process;  // usable before main and from every thread, never destroyed
}

// The process's drain, the one the stop signals begin.
inline Drain& Process() { return detail::process; }
inline bool Draining() { return detail::process.Draining(); }

}  // namespace tileproxy::drain
