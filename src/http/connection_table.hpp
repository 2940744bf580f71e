// The open client connections: how many there are against the ceiling, which
// of them idle between requests (oldest first), and the deadline each one's
// current read or send must meet. Each I/O thread keeps its own connections in
// a shard that only it touches; a sweep once a second ends what is overdue.
// The acceptor, at the ceiling, asks the shard with the longest-idle keep-alive
// connection to close it, failing that the one with the connection that has
// waited longest for a complete request head, and pauses only when neither
// has waited a second. Above 90% of the ceiling (until below 80% again) a
// head gets at most 5 s, so a flood of silent clients can't hold the places.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "http/asio.hpp"
#include "http/limits.hpp"

namespace tileproxy::http {

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();
inline constexpr ConnectionLimits kNoLimits{std::chrono::seconds(0), std::chrono::seconds(0), 0};

class ConnectionTable;
class WatchedConnection;

class ConnectionShard {
 public:
  ConnectionShard(ConnectionTable& table, asio::io_context& io) : table_(table), io_(io) {}
  ConnectionShard(const ConnectionShard&) = delete;
  ConnectionShard& operator=(const ConnectionShard&) = delete;

  // The shard of the calling thread: none (no limits) outside a serving thread.
  static ConnectionShard* Current();
  void MakeCurrent();

  // Ends every connection whose deadline has passed (kEndsPerTurn now, the
  // rest in later turns of the shard's event loop).
  void Sweep(SteadyTime now);

 private:
  friend class ConnectionTable;
  friend class WatchedConnection;
  void publishOldestIdle();
  void publishOldestHead();
  // Closes the oldest connection of the kind asked for (else of the other)
  // when it has waited at least minAge.
  void shedOldest(bool idleFirst, std::chrono::nanoseconds minAge);
  void endIdle();  // the drain's: every idle connection

  ConnectionTable& table_;
  asio::io_context& io_;
  WatchedConnection* all_ = nullptr;     // every connection of this thread
  WatchedConnection* idleHead_ = nullptr;  // idle ones, oldest first
  WatchedConnection* idleTail_ = nullptr;
  WatchedConnection* headHead_ = nullptr;  // waiting for a complete head, longest first
  WatchedConnection* headTail_ = nullptr;
  size_t warm_ = 0;  // idle connections waiting with their read buffer
  std::atomic<int64_t> oldestIdle_{INT64_MAX};  // steady-clock ns of idleHead_
  std::atomic<int64_t> oldestHead_{INT64_MAX};  // steady-clock ns of headHead_
};

// How long a connection must have idled, or waited for its head, before it
// may be closed to make room: a client between connecting and sending, or
// between two quick requests, keeps its connection.
inline constexpr std::chrono::seconds kMinAgeToShed(1);
// How long a client has to send its request once connected before one that
// has sent its own may take its place; and how long a keep-alive connection
// keeps its place after an answer, as its next request may be on its way.
inline constexpr std::chrono::milliseconds kHeadGrace(200);
inline constexpr std::chrono::milliseconds kIdleGrace(50);
// Connections a sweep ends in one turn of its thread's event loop; more wait
// for the next turns.
inline constexpr size_t kEndsPerTurn = 32;
// Places being made at once, at most (each holds a descriptor meanwhile).
inline constexpr uint64_t kMaxShedding = 4;
// An idle connection may wait with its read buffer (a receive straight into
// it, which spares re-arming the socket's readiness on every request) until it
// has idled this long, when the sweep has the wait cancelled and the buffer
// given back; and only so many of a thread's connections at once, so that many
// idle connections still hold no buffers. A thousand busy clients over four
// threads fit (at 128, half of them re-armed on every request); ten thousand
// connections that all asked at once hold at most 1 MB per thread until the
// sweep.
inline constexpr std::chrono::seconds kWarmFor(1);
inline constexpr size_t kWarmPerThread = 512;
// The head limit under pressure, and where pressure starts and ends (tenths
// of the ceiling).
inline constexpr std::chrono::seconds kPressedHeadLimit(5);
inline constexpr uint64_t kPressureOnTenths = 9, kPressureOffTenths = 8;

class ConnectionTable {
 public:
  ConnectionTable(ConnectionLimits limits, uint64_t ceiling) : limits_(limits), ceiling_(ceiling) {}

  const ConnectionLimits& Limits() const { return limits_; }
  uint64_t Ceiling() const { return ceiling_; }
  uint64_t Open() const { return open_.load(std::memory_order_relaxed); }
  // Connections at the ceiling that are not already being closed to make room.
  bool Full() const {
    uint64_t open = open_.load();  // before shedding_: see the destructor's order
    return open >= ceiling_ + shedding_.load();
  }
  // Counts a connection the acceptor has just taken (before it starts).
  void Accepted() { notePressure(open_.fetch_add(1, std::memory_order_relaxed) + 1); }

  // Asks for the keep-alive connection idle longest, and at least minAge, to
  // be closed. False when there is none.
  bool ShedOldestIdle(std::chrono::nanoseconds minAge);
  // The same for the connection that has waited longest for its request head.
  bool ShedOldestHead(std::chrono::nanoseconds minAge);

  // For a client waiting at the ceiling: true when a place is free or being
  // made for it (closing the longest-idle, else the longest head-waiting
  // connection of at least kMinAgeToShed), so the client may be taken now;
  // false when none can be made yet. A place is promised only while fewer
  // are taken than are being made, so a close that found nothing to close
  // (the connection went busy meanwhile) is made up for before anyone else
  // comes in: the table never holds more than Ceiling() + kMaxShedding.
  bool MakeRoom();
  // The same for a newcomer whose request bytes have arrived: failing that,
  // a connection that has waited headAge for its head, else one idle
  // kIdleGrace, makes room (under a flood, one that has sent its request beats one that
  // has not). A client that sends its request within kHeadGrace of connecting
  // keeps its place however fast others knock.
  bool MakeRoomForRequest(std::chrono::nanoseconds headAge = kHeadGrace);

  // Above 90% of the ceiling, until below 80% again.
  bool Pressed() const { return pressed_.load(std::memory_order_relaxed); }

  // The server's drain, from any thread: every keep-alive connection idling
  // between requests is closed now, and from the next sweep on, one that has
  // waited kMinAgeToShed for a whole request head (a client that connected
  // and sent nothing) as well.
  void Drain();

  // One shard per I/O thread, added before serving; Sweeps starts their sweeps.
  ConnectionShard& AddShard(asio::io_context& io);
  void StartSweeps();

 private:
  friend class WatchedConnection;
  friend class ConnectionShard;
  void notePressure(uint64_t open);
  ConnectionShard* oldestOf(std::atomic<int64_t> ConnectionShard::*since, std::chrono::nanoseconds minAge);
  bool shed(std::atomic<int64_t> ConnectionShard::*since, bool idleFirst, std::chrono::nanoseconds minAge);

  ConnectionLimits limits_;
  uint64_t ceiling_;
  std::atomic<uint64_t> open_{0};
  std::atomic<uint64_t> shedding_{0};
  std::atomic<bool> pressed_{false};
  std::atomic<bool> draining_{false};
  std::vector<std::unique_ptr<ConnectionShard>> shards_;
};

// One connection's place in its thread's shard; lives as long as the
// connection. Every call comes from the connection's own thread.
class WatchedConnection {
 public:
  // close ends the connection's pending operation (the socket's cancel).
  template <typename Socket>
  explicit WatchedConnection(Socket& socket)
      : WatchedConnection(&socket, [](void* s) {
          boost::system::error_code ec;
          static_cast<Socket*>(s)->cancel(ec);
        }) {}
  WatchedConnection(void* socket, void (*cancel)(void*));
  ~WatchedConnection();
  WatchedConnection(const WatchedConnection&) = delete;
  WatchedConnection& operator=(const WatchedConnection&) = delete;

  // The limits that apply: none at all without a shard on this thread.
  const ConnectionLimits& Limits() const { return shard_ ? shard_->table_.limits_ : kNoLimits; }

  // The current wait must end within d (zero: no limit); or not at all.
  void Within(std::chrono::seconds d);
  void NoDeadline() { deadline_ = kNoDeadline; }
  // Waiting for the next request after an answer, at most d.
  void Idle(std::chrono::seconds d);
  void Busy();
  // Hooks for the reader: a request head is awaited (from the connection's
  // start, or from the first byte of a later request) until HeadComplete.
  // Meanwhile the connection may be closed to make room, and under pressure
  // once it has waited kPressedHeadLimit. Deadlines stay Within's business.
  void AwaitHead();
  // Within(d) and AwaitHead() at once, the clock read once for both.
  void AwaitHeadWithin(std::chrono::seconds d);
  void HeadComplete();
  // Whether the connection was ended for a deadline or to make room.
  bool Ended() const { return ended_; }
  // Whether the coming idle wait may hold the read buffer (see kWarmFor);
  // when true, EndWarm must follow the wait. EndWarm says whether the sweep
  // cancelled it to have the buffer back (the connection goes on waiting).
  bool StartWarm();
  bool EndWarm();

 private:
  friend class ConnectionShard;
  void end();
  void within(std::chrono::seconds d, SteadyTime now);
  void awaitHead(SteadyTime now);
  void unlinkIdle();
  void unlinkHead();

  ConnectionShard* shard_;
  void* socket_;
  void (*cancel_)(void*);
  WatchedConnection *prev_ = nullptr, *next_ = nullptr;
  WatchedConnection *idlePrev_ = nullptr, *idleNext_ = nullptr;
  WatchedConnection *headPrev_ = nullptr, *headNext_ = nullptr;
  SteadyTime deadline_ = kNoDeadline;
  SteadyTime idleSince_{};
  SteadyTime headSince_{};
  bool idle_ = false;
  bool awaitingHead_ = false;
  bool ended_ = false;
  bool shed_ = false;
  bool warm_ = false;
  bool cooling_ = false;  // the sweep cancelled the warm wait
};

}  // namespace tileproxy::http
