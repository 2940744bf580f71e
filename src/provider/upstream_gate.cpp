#include "provider/upstream_gate.hpp"

#include <cstdlib>

#include "metrics/counters.hpp"
#include "http/wake.hpp"
#include "settings/env_number.hpp"

namespace tileproxy::provider {

// One queued request: resumed with true when a pass is handed to it, with
// false when its timer fires first. Whoever takes it off the queue (under
// the gate's lock) resumes it, so that happens once.
struct UpstreamGate::Waiter {
  asio::any_io_executor executor;  // the waiter's event loop: its timer lives there
  std::optional<asio::steady_timer> timer;
  std::unique_ptr<http::Wake<bool>> wake;
  std::list<std::shared_ptr<Waiter>>* list = nullptr;  // the queue it waits in; nullptr once off it
  std::list<std::shared_ptr<Waiter>>::iterator place;
};

struct UpstreamGate::Source {
  std::string key;
  size_t inFlight = 0;
  std::list<std::shared_ptr<Waiter>> queue;       // clients, in arrival order
  std::list<std::shared_ptr<Waiter>> background;  // refreshes, in arrival order: after every client
};

std::optional<std::string> ParseGateSettings(const char* max, const char* timeout, GateSettings& out) {
  GateSettings s;
  if (auto err = settings::ParseWholeNumber(kUpstreamMaxEnv, max, 1, kUpstreamMaxLimit, "fetches", s.max)) return err;
  if (timeout && !max) {
    return std::string(kQueueTimeoutEnv) + " is set without " + std::string(kUpstreamMaxEnv) +
           ": without a ceiling nothing queues";
  }
  uint64_t seconds = static_cast<uint64_t>(s.queueTimeout.count());
  if (auto err = settings::ParseWholeNumber(kQueueTimeoutEnv, timeout, 1, kQueueTimeoutLimit, "seconds", seconds))
    return err;
  s.queueTimeout = std::chrono::seconds(seconds);
  out = s;
  return std::nullopt;
}

UpstreamGate::Pass& UpstreamGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    source_ = other.source_;
  }
  return *this;
}

void UpstreamGate::Pass::Release() {
  if (UpstreamGate* gate = std::exchange(gate_, nullptr)) gate->release(*source_);
}

UpstreamGate::UpstreamGate(size_t max, std::chrono::steady_clock::duration queueTimeout)
    : max_(max), queueTimeout_(queueTimeout) {}

UpstreamGate::~UpstreamGate() = default;

UpstreamGate::Source& UpstreamGate::source(std::string_view key) {
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    auto fresh = std::make_unique<Source>();
    fresh->key = std::string(key);
    it = sources_.emplace(fresh->key, std::move(fresh)).first;
  }
  return *it->second;
}

bool UpstreamGate::tryTake(Source& s, bool background) {
  // Fewer in flight than the ceiling means nobody queues: a freed place goes
  // straight to the head of the queue.
  if (s.inFlight >= max_ || !s.queue.empty() || (background && !s.background.empty())) return false;
  ++s.inFlight;
  return true;
}

void UpstreamGate::release(Source& s) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    auto& from = !s.queue.empty() ? s.queue : s.background;
    if (from.empty()) {
      --s.inFlight;
      return;
    }
    next = std::move(from.front());
    from.pop_front();
    next->list = nullptr;
  }
  // The place passes on without leaving the count. The timer is the waiter's
  // event loop's own: stopped there, just before the waiter resumes.
  asio::any_io_executor ex = next->executor;
  asio::post(ex, [next = std::move(next)] {
    next->timer->cancel();
    next->wake->Resume(true);
  });
}

awaitable<UpstreamGate::Pass> UpstreamGate::Enter(std::string_view key, bool background) {
  Source* s = nullptr;
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    s = &source(key);
    taken = tryTake(*s, background);
  }
  if (taken) co_return Pass(this, s);

  if (!background) metrics::QueueEntered(s->key);
  bool granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this, s, background](auto handler) {
        auto w = std::make_shared<Waiter>();
        w->executor = asio::get_associated_executor(handler);
        w->timer.emplace(w->executor, queueTimeout_);
        w->wake = http::MakeWake<bool>(std::move(handler));
        {
          std::unique_lock lock(mutex_);
          if (!tryTake(*s, background)) {
            w->list = background ? &s->background : &s->queue;
            w->place = w->list->insert(w->list->end(), w);
            lock.unlock();
            w->timer->async_wait([this, w](const boost::system::error_code&) {
              {
                std::lock_guard lock(mutex_);
                if (!w->list) return;  // a pass was handed over first
                w->list->erase(w->place);
                w->list = nullptr;
              }
              w->wake->Resume(false);
            });
            return;
          }
        }
        w->wake->Resume(true);  // a place came free since the first look
      },
      asio::use_awaitable);
  if (!background) metrics::QueueLeft(s->key);
  if (!granted) {
    if (!background) metrics::QueueTimedOut(s->key);
    co_return Pass();
  }
  co_return Pass(this, s);
}

size_t UpstreamGate::InFlight(std::string_view key) {
  std::lock_guard lock(mutex_);
  return source(key).inFlight;
}

size_t UpstreamGate::Queued(std::string_view key) {
  std::lock_guard lock(mutex_);
  Source& s = source(key);
  return s.queue.size() + s.background.size();
}

namespace {
std::unique_ptr<UpstreamGate>& gate() {
  static auto* g = new std::unique_ptr<UpstreamGate>;  // never destroyed: requests may run during exit
  return *g;
}
}  // namespace

UpstreamGate* Gate() { return gate().get(); }

std::optional<std::string> LoadUpstreamGate() {
  GateSettings s;
  if (auto err = ParseGateSettings(std::getenv(std::string(kUpstreamMaxEnv).c_str()),
                                   std::getenv(std::string(kQueueTimeoutEnv).c_str()), s))
    return err;
  gate() = s.max ? std::make_unique<UpstreamGate>(s.max, s.queueTimeout) : nullptr;
  return std::nullopt;
}

}  // namespace tileproxy::provider
