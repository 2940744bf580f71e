#include "http/connection_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace tileproxy;
using namespace tileproxy::http;
using namespace std::chrono_literals;

namespace {

// A connection without a socket: its cancel only counts.
struct Fake {
  int cancels = 0;
  // Holds the place in the table: destroying the watch is what makes the connection leave.
  std::unique_ptr<WatchedConnection> watch;
};

// One table with one shard, used from a thread of its own (the shard is that
// thread's current one), so no test leaves a shard behind on the test thread.
class Admission : public ::testing::Test {
 protected:
  // Builds a fresh table for each call and waits for the body to finish. A failed ASSERT inside
  // the body returns from the body alone, so the clean-up after it still runs on the shard's
  // thread.
  void Run(uint64_t ceiling, ConnectionLimits limits, const std::function<void()>& body) {
    table_ = std::make_unique<ConnectionTable>(limits, ceiling);
    shard_ = &table_->AddShard(io_);
    std::thread t([&] {
      shard_->MakeCurrent();
      body();
      fakes_.clear();  // the connections leave on their own thread
    });
    t.join();
  }
  // The Fake lives on the heap because the watch keeps its address and tests hold references to
  // it; both must stay valid while the vector grows.
  Fake& Open() {
    table_->Accepted();
    fakes_.push_back(std::make_unique<Fake>());
    Fake& f = *fakes_.back();
    f.watch = std::make_unique<WatchedConnection>(&f, [](void* p) { ++static_cast<Fake*>(p)->cancels; });
    return f;
  }
  // Removes the connection but keeps the Fake, so its cancel count can still be read afterwards.
  void Close(Fake& f) { f.watch.reset(); }
  // Runs the sheds the table posted to the shard.
  void Settle() {
    // An io_context that has run out of work is stopped, and poll would then return without
    // running anything; restart makes a second Settle work.
    io_.restart();
    io_.poll();
  }

  // Declared before the table and the fakes, so it is destroyed after them.
  asio::io_context io_{1};
  std::unique_ptr<ConnectionTable> table_;
  ConnectionShard* shard_ = nullptr;
  std::vector<std::unique_ptr<Fake>> fakes_;
};

// The first value is the time allowed for a request head; the pressure test below varies it.
const ConnectionLimits kLimits{60s, 75s, 0};

TEST_F(Admission, TheLongestIdleGoesFirstThenTheLongestWaitingForAHead) {
  Run(4, kLimits, [&] {
    Fake& head1 = Open();
    head1.watch->AwaitHead();
    Fake& head2 = Open();
    head2.watch->AwaitHead();
    Fake& done = Open();
    done.watch->AwaitHead();
    done.watch->HeadComplete();  // busy with its request: never a candidate
    Fake& idle = Open();
    idle.watch->Idle(75s);

    struct Step {
      bool idleKind;
      bool made;
      const Fake* closed;
    };
    // Each step works on what the earlier ones left. The second finds no idle connection although
    // the first victim is still open, so a connection already being closed must not be chosen
    // again.
    const Step steps[] = {
        {true, true, &idle},    // an idle one first
        {true, false, nullptr}, // no other idles
        {false, true, &head1},  // then heads, longest waiting first
        {false, true, &head2},
        {false, false, nullptr},
    };
    for (const Step& s : steps) {
      // Counts are compared before and after a step, since a victim keeps its earlier cancel:
      // head1 stays at 1 while head2 goes from 0 to 1.
      std::vector<int> before;
      for (auto& f : fakes_) before.push_back(f->cancels);
      // A minimum age of zero makes connections opened a moment ago eligible.
      bool made = s.idleKind ? table_->ShedOldestIdle(0ns) : table_->ShedOldestHead(0ns);
      Settle();
      EXPECT_EQ(made, s.made);
      for (size_t i = 0; i < fakes_.size(); ++i) {
        bool expected = fakes_[i].get() == s.closed;
        EXPECT_EQ(fakes_[i]->cancels - before[i], expected ? 1 : 0) << "connection " << i;
      }
    }
    EXPECT_EQ(done.cancels, 0);
  });
}

TEST_F(Admission, YoungConnectionsAreNotClosedToMakeRoom) {
  Run(2, kLimits, [&] {
    Fake& a = Open();
    a.watch->AwaitHead();
    EXPECT_TRUE(table_->MakeRoom()) << "a free place";
    Fake& b = Open();
    b.watch->Idle(75s);
    // The table is full at two and both connections are too young, so the call fails. Closing b
    // then leaves one of two places free, and the next call succeeds without a shed.
    EXPECT_FALSE(table_->MakeRoom()) << "only connections younger than a second";
    Settle();
    EXPECT_EQ(a.cancels + b.cancels, 0);
    Close(b);
    EXPECT_TRUE(table_->MakeRoom());
  });
}

TEST_F(Admission, ANewcomerWithItsRequestDisplacesAHeadWaiterPastItsGrace) {
  struct Case {
    const char* name;
    bool withHead;     // a connection waiting for its head is there
    bool aged;         // ... and it has waited longer than the grace
    bool made;
  };
  const Case cases[] = {
      {"a head waiter past its grace makes room", true, true, true},
      {"one still within its grace keeps its place", true, false, false},
      {"idle and busy ones keep their places", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    Run(3, kLimits, [&] {
      Fake& idle = Open();
      idle.watch->Idle(75s);
      Fake& busy = Open();
      busy.watch->AwaitHead();
      busy.watch->HeadComplete();
      Fake& third = Open();
      if (c.withHead) third.watch->AwaitHead();
      else third.watch->Idle(75s);
      if (c.aged) std::this_thread::sleep_for(kHeadGrace + 50ms);
      EXPECT_FALSE(table_->MakeRoom()) << "all younger than a second";
      EXPECT_EQ(table_->MakeRoomForRequest(), c.made);
      Settle();
      EXPECT_EQ(third.cancels, c.made ? 1 : 0);
      EXPECT_EQ(idle.cancels + busy.cancels, 0);
    });
  }
}

TEST_F(Admission, PlacesMadeForRequestsAreBoundedAtOnce) {
  Run(8, kLimits, [&] {
    for (int i = 0; i < 8; ++i) Open().watch->AwaitHead();
    int made = 0;
    while (made < 8 && table_->MakeRoomForRequest(0ns)) {
      ++made;
      Open();  // the newcomer takes the place being made
    }
    EXPECT_EQ(made, static_cast<int>(kMaxShedding)) << "each place being made holds a descriptor meanwhile";
    Settle();
    for (auto it = fakes_.begin(); it != fakes_.end();) {
      if ((*it)->cancels) it = fakes_.erase(it);  // the closed ones leave
      else ++it;
    }
    EXPECT_TRUE(table_->MakeRoomForRequest(0ns)) << "once the closed ones are gone";
  });
}

// A place promised whose connection went busy before it could be closed was
// never made: the next places asked for make up for it before anyone else
// is let in, so however often that happens the table stays within its
// ceiling and the places being made.
TEST_F(Admission, APlaceThatWasNotMadeIsMadeUpForFirst) {
  Run(2, kLimits, [&] {
    Fake& a = Open();
    a.watch->AwaitHead();
    Fake& b = Open();
    b.watch->AwaitHead();
    ASSERT_TRUE(table_->MakeRoomForRequest(0ns));
    a.watch->HeadComplete();  // both went busy before the close was tried
    b.watch->HeadComplete();
    Fake& c = Open();  // the newcomer the place was promised to
    Settle();
    EXPECT_EQ(a.cancels + b.cancels, 0);
    EXPECT_EQ(table_->Open(), 3u) << "one over the ceiling";
    c.watch->AwaitHead();
    EXPECT_FALSE(table_->MakeRoomForRequest(0ns)) << "the place asked for makes up for the one not made";
    Settle();
    EXPECT_EQ(c.cancels, 1);
    fakes_.pop_back();  // c leaves
    EXPECT_EQ(table_->Open(), 2u);
    // Over and over: never more than the ceiling and the places being made.
    for (int round = 0; round < 50; ++round) {
      for (auto& f : fakes_) f->watch->AwaitHead();
      if (table_->MakeRoomForRequest(0ns)) Open();
      for (auto& f : fakes_) f->watch->HeadComplete();
      Settle();
      EXPECT_LE(table_->Open(), 2 + kMaxShedding);
      if (::testing::Test::HasFailure()) break;
    }
  });
}

TEST_F(Admission, APlaceBeingMadeIsTakenOnceOnly) {
  Run(1, kLimits, [&] {
    Fake& a = Open();
    a.watch->AwaitHead();
    ASSERT_TRUE(table_->ShedOldestHead(0ns));  // room for one newcomer
    // The old connection is still open here, but its place already counts as free.
    EXPECT_FALSE(table_->Full());
    Open();  // the newcomer
    EXPECT_TRUE(table_->Full()) << "the place being made is the newcomer's";
    Settle();
    EXPECT_EQ(a.cancels, 1);
    Close(a);
    // The departure of the old connection must not free a second place, because the newcomer has
    // already used the one it gave up.
    EXPECT_TRUE(table_->Full());
    EXPECT_EQ(table_->Open(), 1u);
  });
}

TEST_F(Admission, PressureStartsAboveNinetyPercentAndEndsBelowEighty) {
  Run(10, kLimits, [&] {
    struct Step {
      size_t open;
      bool pressed;
    };
    // Between the two thresholds the previous state holds: 8 of 10 is still pressed on the way
    // down from 10, while 9 is not pressed on the way up from 7.
    const Step steps[] = {{9, false}, {10, true}, {8, true}, {7, false}, {9, false}, {10, true}};
    for (const Step& s : steps) {
      while (fakes_.size() < s.open) Open();
      while (fakes_.size() > s.open) fakes_.pop_back();
      EXPECT_EQ(table_->Pressed(), s.pressed) << s.open << " open";
    }
  });
}

TEST_F(Admission, UnderPressureAHeadGetsFiveSecondsOnly) {
  struct Case {
    const char* name;
    std::chrono::seconds headerLimit;
    bool pressed;
    bool cut;
  };
  const Case cases[] = {
      {"pressed", 60s, true, true},
      {"not pressed", 60s, false, false},
      {"no header limit set", 0s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    // Three connections are opened, which exceeds 90% of a ceiling of 2 but is far below that of
    // 100.
    Run(c.pressed ? 2 : 100, ConnectionLimits{c.headerLimit, 75s, 0}, [&] {
      Fake& head = Open();
      head.watch->AwaitHead();
      Fake& idle = Open();
      idle.watch->Idle(0s);
      Fake& busy = Open();
      busy.watch->AwaitHead();
      busy.watch->HeadComplete();
      // Taken after the connections are set up, so the offsets below are measured from no earlier
      // than the start of the head's wait.
      auto now = std::chrono::steady_clock::now();
      shard_->Sweep(now + 4s);
      EXPECT_EQ(head.cancels, 0) << "within five seconds";
      shard_->Sweep(now + 6s);
      // At six seconds the 60 s limit is far off, so a cut can come from pressure alone; with a
      // header limit of zero even pressure cuts nothing.
      EXPECT_EQ(head.cancels, c.cut ? 1 : 0);
      EXPECT_EQ(idle.cancels + busy.cancels, 0);
    });
  }
}

TEST_F(Admission, ASweepEndsAFewAtATimeSoOthersRequestsGoBetween) {
  // A flood's connections fall due together: ended in one turn, their closes
  // would queue ahead of every other connection's request.
  Run(1000, kLimits, [&] {
    std::vector<Fake*> due;
    for (size_t i = 0; i < 3 * kEndsPerTurn + 5; ++i) {
      Fake& f = Open();
      f.watch->AwaitHeadWithin(60s);
      due.push_back(&f);
    }
    Fake& busy = Open();
    busy.watch->AwaitHead();
    busy.watch->HeadComplete();
    auto ended = [&] {
      size_t n = 0;
      for (Fake* f : due) n += f->watch->Ended();
      return n;
    };
    shard_->Sweep(std::chrono::steady_clock::now() + 61s);
    EXPECT_EQ(ended(), kEndsPerTurn) << "the rest in later turns";
    Settle();
    EXPECT_EQ(ended(), due.size()) << "every overdue one, in the turns after";
    EXPECT_FALSE(busy.watch->Ended());
  });
}

TEST_F(Admission, AWarmWaitGivesItsBufferBackOnceIdleASecond) {
  Run(1000, kLimits, [&] {
    Fake& cold = Open();
    cold.watch->Idle(75s);
    std::vector<Fake*> warm;
    for (size_t i = 0; i < kWarmPerThread; ++i) {
      Fake& f = Open();
      ASSERT_TRUE(f.watch->StartWarm()) << i;
      f.watch->Idle(75s);
      warm.push_back(&f);
    }
    Fake& over = Open();
    EXPECT_FALSE(over.watch->StartWarm()) << "no more than kWarmPerThread at once";

    auto now = std::chrono::steady_clock::now();
    shard_->Sweep(now + 500ms);
    EXPECT_EQ(warm.front()->cancels, 0) << "idle under a second";
    shard_->Sweep(now + 1500ms);
    shard_->Sweep(now + 2500ms);  // asked once only, however long the answer takes
    for (Fake* f : warm) EXPECT_EQ(f->cancels, 1);
    EXPECT_EQ(cold.cancels, 0) << "holds no buffer";
    EXPECT_FALSE(warm.front()->watch->Ended()) << "the connection stays";
    // Returns true when the wait was cancelled to reclaim the buffer, and gives the warm place
    // back, which the refused connection takes next.
    EXPECT_TRUE(warm.front()->watch->EndWarm()) << "the wait was cancelled for its buffer";

    // A place ends with its wait or its connection, and a wait ended otherwise says so.
    EXPECT_TRUE(over.watch->StartWarm());
    // Closing a connection whose warm wait has not been ended also has to release its place.
    Close(*warm.back());
    Fake& next = Open();
    EXPECT_TRUE(next.watch->StartWarm());
    EXPECT_FALSE(next.watch->EndWarm()) << "data came: not cancelled";
  });
}

TEST_F(Admission, ADrainClosesIdleConnectionsAtOnceAndSilentOnesAfterASecond) {
  Run(100, kLimits, [&] {
    Fake& idle = Open();
    idle.watch->Idle(75s);
    Fake& silent = Open();
    silent.watch->AwaitHead();  // connected, nothing sent yet
    Fake& busy = Open();
    busy.watch->AwaitHead();
    busy.watch->HeadComplete();  // its request is being answered
    auto now = std::chrono::steady_clock::now();
    shard_->Sweep(now + 2s);
    EXPECT_EQ(idle.cancels + silent.cancels + busy.cancels, 0) << "no drain yet";

    table_->Drain();
    Settle();
    EXPECT_EQ(idle.cancels, 1);
    EXPECT_TRUE(idle.watch->Ended());
    EXPECT_EQ(silent.cancels, 0) << "a request may be on its way";
    Fake& young = Open();
    young.watch->AwaitHead();
    shard_->Sweep(std::chrono::steady_clock::now() + 500ms);
    EXPECT_EQ(young.cancels, 0);
    shard_->Sweep(now + 2s);
    EXPECT_EQ(silent.cancels, 1);
    EXPECT_EQ(busy.cancels, 0) << "a request in flight is finished";
  });
}

}  // namespace
