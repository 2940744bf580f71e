// The drain's parts and setting, the store's write gate and the handed-over
// listening socket: what each says and does on its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "drain/drain.hpp"
#include "drain/setting.hpp"
#include "storage/write_gate.hpp"
#include "sys/listen_fds.hpp"

namespace {

using namespace std::chrono_literals;
using tileproxy::drain::Drain;
using tileproxy::drain::Part;

TEST(Drain, EveryPartIsToldOnceAndTheDrainWaitsWhileOneIsBusy) {
  Drain drain;
  int stops = 0;
  bool busy = true;
  // Both callbacks capture by reference, so the test can change the part's answer later by setting
  // busy.
  Part one(drain, [&] { ++stops; }, [&] { return busy; });
  EXPECT_FALSE(drain.Draining());
  EXPECT_TRUE(drain.Busy());
  {
    Part other(drain, [&] { ++stops; }, [] { return false; });
    drain.Begin();
    drain.Begin();
    EXPECT_TRUE(drain.Draining());
    // Two parts and two calls of Begin: 2 means the second call told nobody again, where 4 would
    // mean that it did.
    EXPECT_EQ(stops, 2);
  }
  // The other part has left its scope by now, so this answer comes from the first one alone.
  EXPECT_TRUE(drain.Busy());
  busy = false;
  EXPECT_FALSE(drain.Busy());
  EXPECT_FALSE(tileproxy::drain::Draining()) << "the process's own drain is another";
}

TEST(Drain, APartGoneIsNoLongerAsked) {
  Drain drain;
  { Part gone(drain, [] { FAIL(); }, [] { return true; }); }
  // The part that is gone claimed to be busy and fails the test when stopped, so a leftover
  // registration would show here or in Begin.
  EXPECT_FALSE(drain.Busy());
  drain.Begin();
}

TEST(DrainSetting, WholeSecondsFromOneToAnHour) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {nullptr, true, 0}, {"1", true, 1},  {"3600", true, 3600}, {"0", false, 0}, {"3601", false, 0},
      {"", false, 0},     {"-5", false, 0}, {"10s", false, 0},   {" 5", false, 0},
  };
  for (const Case& c : cases) {
    if (c.text) setenv(tileproxy::drain::kDrainTimeoutEnv, c.text, 1);
    else unsetenv(tileproxy::drain::kDrainTimeoutEnv);
    // Zero is also the value expected for refused texts, so this checks that a refusal doesn't
    // leave a half-read number such as the 10 of "10s" behind.
    uint64_t v = 0;
    auto err = tileproxy::drain::LoadDrainTimeout(v);
    EXPECT_EQ(!err, c.ok) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(v, c.value) << (c.text ? c.text : "(unset)");
    if (err) {
      EXPECT_NE(err->find("TILEPROXY_DRAIN_TIMEOUT"), std::string::npos) << *err;
    }
  }
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv(tileproxy::drain::kDrainTimeoutEnv);
}

TEST(WriteGate, ClosingWaitsForTheWriteUnderWayAndLetsNoNewOneStart) {
  tileproxy::storage::WriteGate gate;
  ASSERT_TRUE(gate.Enter());
  // Atomic because the closer thread writes it while this thread reads it.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(gate.Close(10s));
    closed = true;
  });
  // Gives the closer time to get into Close; if Close didn't wait for the write, the flag would be
  // set by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed) << "a write is under way";
  gate.Leave();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(gate.Enter());
}

TEST(WriteGate, AWriteThatNeverEndsHoldsTheCloseForItsLimitOnly) {
  tileproxy::storage::WriteGate gate;
  ASSERT_TRUE(gate.Enter());
  auto began = std::chrono::steady_clock::now();
  // Nobody calls Leave, so Close can only give up when its limit has passed, and it reports that
  // with false.
  EXPECT_FALSE(gate.Close(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
}

class HandedOver : public ::testing::Test {
 protected:
  // Puts a socket at descriptor 3, as a service manager hands it over.
  void At3(int domain, int type, bool listening) {
    int s = ::socket(domain, type, 0);
    ASSERT_GE(s, 0);
    if (listening) {
      // The zeroed address leaves the port at 0, so the kernel picks a free one and test runs side
      // by side don't collide.
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      ASSERT_EQ(::listen(s, 8), 0);
    }
    // saved_ stays -1 on this path, which tells TearDown that there is nothing to put back.
    if (s == 3) return;  // descriptor 3 was free
    saved_ = ::dup(3);   // whatever the test runner has there
    // Descriptor 3 now refers to the same socket, so closing the first descriptor afterwards
    // leaves the socket open.
    ASSERT_EQ(::dup2(s, 3), 3);
    ::close(s);
  }
  void TearDown() override {
    ::close(3);
    if (saved_ >= 0) {
      ::dup2(saved_, 3);
      ::close(saved_);
    }
  }
  int saved_ = -1;
};

TEST_F(HandedOver, OneListeningTcpSocketForThisProcessIsTaken) {
  At3(AF_INET, SOCK_STREAM, true);
  const long me = ::getpid();
  // The table below keeps pointers into this string, so it must live as long as the cases do.
  const std::string mine = std::to_string(me);
  struct Case {
    const char* pid;
    const char* fds;
    int fd;
    const char* error;  // a piece of the message, or nullptr
  } cases[] = {
      {mine.c_str(), "1", 3, nullptr},
      {nullptr, "1", -1, nullptr},        // no LISTEN_PID: not for us
      {"1", "1", -1, nullptr},            // another process's
      {mine.c_str(), nullptr, -1, nullptr},
      {mine.c_str(), "0", -1, nullptr},   // nothing handed over
      {"x", "1", -1, nullptr},
      {mine.c_str(), "2", -1, "LISTEN_FDS: 2 descriptors handed over"},
      {mine.c_str(), "one", -1, "LISTEN_FDS must be the number of descriptors handed over, not \"one\""},
      {mine.c_str(), "-1", -1, "LISTEN_FDS must be"},
  };
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so a path that forgets to set fd is noticed,
    // including those that should yield -1.
    int fd = 7;
    auto err = tileproxy::sys::ListeningSocketFrom(c.pid, c.fds, me, fd);
    SCOPED_TRACE(std::string(c.pid ? c.pid : "(unset)") + " " + (c.fds ? c.fds : "(unset)"));
    EXPECT_EQ(fd, c.fd);
    ASSERT_EQ(err.has_value(), c.error != nullptr) << (err ? *err : "");
    if (err) {
      EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    }
  }
  // The socket was bound to port 0, so a nonzero number here is the one the kernel chose.
  EXPECT_NE(tileproxy::sys::LocalPort(3), 0u);
}

TEST_F(HandedOver, ASocketThatIsNotAListeningTcpOneIsRefused) {
  for (auto [type, listening] : {std::pair{SOCK_STREAM, false}, std::pair{SOCK_DGRAM, false}}) {
    At3(AF_INET, type, listening);
    int fd = 7;
    // The process id and the count are valid in both rounds, so the refusal can only come from the
    // socket itself.
    auto err = tileproxy::sys::ListeningSocketFrom(std::to_string(::getpid()).c_str(), "1", ::getpid(), fd);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "LISTEN_FDS: descriptor 3 is not a listening TCP socket");
    EXPECT_EQ(fd, -1);
    TearDown();
    // TearDown has closed the saved descriptor. If 3 is free in the next round, At3 returns
    // without setting saved_, and the old number would be used again.
    saved_ = -1;
  }
}

TEST_F(HandedOver, TheVariablesAreRemovedOnceRead) {
  At3(AF_INET, SOCK_STREAM, true);
  setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_FDNAMES", "tileproxy.socket", 1);
  int fd = -1;
  // A false result means that there was no error, as with the message returned by
  // ListeningSocketFrom.
  EXPECT_FALSE(tileproxy::sys::TakeListeningSocket(fd));
  EXPECT_EQ(fd, 3);
  EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(getenv("LISTEN_FDNAMES"), nullptr);
}

}  // namespace
