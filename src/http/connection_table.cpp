#include "http/connection_table.hpp"

#include <ctime>

namespace tileproxy::http {
namespace {

thread_local ConnectionShard* currentShard = nullptr;

// Deadlines are kept to about a second (the sweep's period): the coarse clock,
// the same clock as the steady one at a few milliseconds' resolution, is
// cheaper to read several times per request.
SteadyTime coarseNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return SteadyTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

int64_t ticks(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

awaitable<void> sweepEverySecond(ConnectionShard& shard) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    shard.Sweep(coarseNow());
  }
}

}  // namespace

ConnectionShard* ConnectionShard::Current() { return currentShard; }
void ConnectionShard::MakeCurrent() { currentShard = this; }

void ConnectionShard::Sweep(SteadyTime now) {
  // Each connection ended queues its close on this thread ahead of whatever
  // request comes in meanwhile. A flood's connections came together and fall
  // due together, hundreds to a thread: ended all in one turn, their closes
  // would hold up the other connections' requests for tens of milliseconds.
  // So a few per turn of the event loop, the rest in the turns after.
  size_t left = kEndsPerTurn;
  auto endFor = [&left](WatchedConnection* c) {
    c->end();
    return --left > 0;
  };
  bool more = true;
  for (WatchedConnection* c = all_; c && more;) {
    WatchedConnection* next = c->next_;  // ending only cancels: the list stays as it is
    // An ended connection still here missed its cancel (its read had just
    // completed, and the next began after): cancel again, which closes nothing.
    if (c->ended_) c->end();
    else if (c->deadline_ <= now) more = endFor(c);
    c = next;
  }
  // Connections that have idled a while give their read buffers back.
  for (WatchedConnection* c = idleHead_; c && now - c->idleSince_ >= kWarmFor; c = c->idleNext_) {
    if (c->warm_ && !c->cooling_) {
      c->cooling_ = true;
      c->cancel_(c->socket_);
    }
  }
  // Under pressure a head gets kPressedHeadLimit at most, where the limit is longer.
  std::chrono::seconds header = table_.limits_.header;
  if (table_.Pressed() && header > kPressedHeadLimit) {
    // end() unlinks it from the head list
    while (more && headHead_ && now - headHead_->headSince_ >= kPressedHeadLimit) more = endFor(headHead_);
  }
  if (table_.draining_.load(std::memory_order_relaxed)) {
    while (more && headHead_ && now - headHead_->headSince_ >= kMinAgeToShed) more = endFor(headHead_);
  }
  // Posted behind the closes just queued and the reactor's next look, so
  // requests that came meanwhile go first.
  if (!more) asio::post(io_, [this, now] { Sweep(now); });
}

void ConnectionShard::publishOldestIdle() {
  oldestIdle_.store(idleHead_ ? ticks(idleHead_->idleSince_) : INT64_MAX, std::memory_order_relaxed);
}

void ConnectionShard::publishOldestHead() {
  oldestHead_.store(headHead_ ? ticks(headHead_->headSince_) : INT64_MAX, std::memory_order_relaxed);
}

void ConnectionShard::shedOldest(bool idleFirst, std::chrono::nanoseconds minAge) {
  SteadyTime now = coarseNow();
  WatchedConnection* idle = idleHead_ && now - idleHead_->idleSince_ >= minAge ? idleHead_ : nullptr;
  WatchedConnection* head = headHead_ && now - headHead_->headSince_ >= minAge ? headHead_ : nullptr;
  WatchedConnection* c = idleFirst ? (idle ? idle : head) : (head ? head : idle);
  if (c) {
    c->shed_ = true;
    c->end();
  } else {
    table_.shedding_.fetch_sub(1);  // it went busy meanwhile
  }
}

void ConnectionShard::endIdle() {
  while (idleHead_) idleHead_->end();  // end unlinks it
}

ConnectionShard* ConnectionTable::oldestOf(std::atomic<int64_t> ConnectionShard::*since,
                                           std::chrono::nanoseconds minAge) {
  ConnectionShard* best = nullptr;
  int64_t bestSince = INT64_MAX;
  for (auto& s : shards_) {
    int64_t t = ((*s).*since).load(std::memory_order_relaxed);
    if (t < bestSince) {
      bestSince = t;
      best = s.get();
    }
  }
  if (!best || ticks(coarseNow()) - bestSince < minAge.count()) return nullptr;
  return best;
}

bool ConnectionTable::shed(std::atomic<int64_t> ConnectionShard::*since, bool idleFirst,
                           std::chrono::nanoseconds minAge) {
  ConnectionShard* best = oldestOf(since, minAge);
  if (!best) return false;
  shedding_.fetch_add(1);
  asio::post(best->io_, [best, idleFirst, minAge] { best->shedOldest(idleFirst, minAge); });
  return true;
}

bool ConnectionTable::ShedOldestIdle(std::chrono::nanoseconds minAge) {
  return shed(&ConnectionShard::oldestIdle_, true, minAge);
}

bool ConnectionTable::ShedOldestHead(std::chrono::nanoseconds minAge) {
  return shed(&ConnectionShard::oldestHead_, false, minAge);
}

bool ConnectionTable::MakeRoom() {
  if (Open() < ceiling_) return true;
  if (!Full()) return true;  // a place being made is this client's
  // Each place being made may cost a descriptor beyond the ceiling meanwhile:
  // only so many at once, from the descriptors kept back.
  if (shedding_.load() >= kMaxShedding) return false;
  if (!ShedOldestIdle(kMinAgeToShed) && !ShedOldestHead(kMinAgeToShed)) return false;
  // The place asked for is this client's unless the table is over its ceiling
  // (a place promised earlier was not made): then it makes up for that first.
  return !Full();
}

bool ConnectionTable::MakeRoomForRequest(std::chrono::nanoseconds headAge) {
  if (MakeRoom()) return true;
  if (shedding_.load() >= kMaxShedding) return false;
  if (!ShedOldestHead(headAge) && !ShedOldestIdle(kIdleGrace)) return false;
  return !Full();
}

void ConnectionTable::notePressure(uint64_t open) {
  bool pressed = pressed_.load(std::memory_order_relaxed);
  if (!pressed && open * 10 > ceiling_ * kPressureOnTenths) pressed_.store(true, std::memory_order_relaxed);
  else if (pressed && open * 10 < ceiling_ * kPressureOffTenths) pressed_.store(false, std::memory_order_relaxed);
}

ConnectionShard& ConnectionTable::AddShard(asio::io_context& io) {
  shards_.push_back(std::make_unique<ConnectionShard>(*this, io));
  return *shards_.back();
}

void ConnectionTable::Drain() {
  draining_.store(true, std::memory_order_relaxed);
  for (auto& s : shards_) {
    asio::post(s->io_, [shard = s.get()] { shard->endIdle(); });
  }
}

void ConnectionTable::StartSweeps() {
  for (auto& s : shards_) asio::co_spawn(s->io_, sweepEverySecond(*s), asio::detached);
}

WatchedConnection::WatchedConnection(void* socket, void (*cancel)(void*))
    : shard_(ConnectionShard::Current()), socket_(socket), cancel_(cancel) {
  if (!shard_) return;
  next_ = shard_->all_;
  if (next_) next_->prev_ = this;
  shard_->all_ = this;
}

WatchedConnection::~WatchedConnection() {
  if (!shard_) return;
  unlinkIdle();
  unlinkHead();
  if (prev_) prev_->next_ = next_;
  else shard_->all_ = next_;
  if (next_) next_->prev_ = prev_;
  if (warm_) --shard_->warm_;
  // The place is free before the room being made is forgotten, so the acceptor
  // never sees neither and makes room a second time.
  shard_->table_.notePressure(shard_->table_.open_.fetch_sub(1) - 1);
  if (shed_) shard_->table_.shedding_.fetch_sub(1);
}

void WatchedConnection::Within(std::chrono::seconds d) {
  if (shard_) within(d, coarseNow());
}

void WatchedConnection::within(std::chrono::seconds d, SteadyTime now) {
  deadline_ = d.count() > 0 ? now + d : kNoDeadline;
}

void WatchedConnection::Idle(std::chrono::seconds d) {
  if (!shard_) return;
  const SteadyTime now = coarseNow();
  within(d, now);
  if (idle_) return;
  idle_ = true;
  idleSince_ = now;
  idlePrev_ = shard_->idleTail_;
  idleNext_ = nullptr;
  if (idlePrev_) idlePrev_->idleNext_ = this;
  else shard_->idleHead_ = this;
  shard_->idleTail_ = this;
  if (shard_->idleHead_ == this) shard_->publishOldestIdle();
}

void WatchedConnection::Busy() { unlinkIdle(); }

void WatchedConnection::unlinkIdle() {
  if (!shard_ || !idle_) return;
  idle_ = false;
  bool wasHead = shard_->idleHead_ == this;
  if (idlePrev_) idlePrev_->idleNext_ = idleNext_;
  else shard_->idleHead_ = idleNext_;
  if (idleNext_) idleNext_->idlePrev_ = idlePrev_;
  else shard_->idleTail_ = idlePrev_;
  idlePrev_ = idleNext_ = nullptr;
  if (wasHead) shard_->publishOldestIdle();
}

bool WatchedConnection::StartWarm() {
  if (!shard_ || warm_ || shard_->warm_ >= kWarmPerThread) return false;
  ++shard_->warm_;
  warm_ = true;
  cooling_ = false;
  return true;
}

bool WatchedConnection::EndWarm() {
  if (warm_) {
    --shard_->warm_;
    warm_ = false;
  }
  bool cooled = cooling_;
  cooling_ = false;
  return cooled;
}

void WatchedConnection::AwaitHead() {
  if (shard_ && !awaitingHead_) awaitHead(coarseNow());
}

void WatchedConnection::AwaitHeadWithin(std::chrono::seconds d) {
  if (!shard_) return;
  const SteadyTime now = coarseNow();
  within(d, now);
  if (!awaitingHead_) awaitHead(now);
}

void WatchedConnection::awaitHead(SteadyTime now) {
  awaitingHead_ = true;
  headSince_ = now;
  headPrev_ = shard_->headTail_;
  headNext_ = nullptr;
  if (headPrev_) headPrev_->headNext_ = this;
  else shard_->headHead_ = this;
  shard_->headTail_ = this;
  if (shard_->headHead_ == this) shard_->publishOldestHead();
}

void WatchedConnection::HeadComplete() { unlinkHead(); }

void WatchedConnection::unlinkHead() {
  if (!shard_ || !awaitingHead_) return;
  awaitingHead_ = false;
  bool wasHead = shard_->headHead_ == this;
  if (headPrev_) headPrev_->headNext_ = headNext_;
  else shard_->headHead_ = headNext_;
  if (headNext_) headNext_->headPrev_ = headPrev_;
  else shard_->headTail_ = headPrev_;
  headPrev_ = headNext_ = nullptr;
  if (wasHead) shard_->publishOldestHead();
}

void WatchedConnection::end() {
  ended_ = true;
  unlinkIdle();  // no longer a candidate for making room
  unlinkHead();
  cancel_(socket_);
}

}  // namespace tileproxy::http
