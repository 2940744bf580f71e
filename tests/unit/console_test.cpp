/*
 * Exercises the console's background writer through pipes: order and wholeness of lines,
 * back-pressure on callers when a reader is slow, and behaviour around stopping. Tests start the
 * writer, send numbered lines from one or more threads, and parse what a reader thread collected.
 * Flush must succeed before Finish is called on a reader, because a reader stops at the first
 * quiet moment and could otherwise miss text still in the queue. The fixture stops the writer
 * after each test.
 */
#include "console/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iomanip>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace console = tileproxy::console;
using namespace std::chrono_literals;

namespace {

// Owns both ends until it goes out of scope. With the write end open a reader never sees end of
// file, which is why the readers below need a stop flag.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
};

// Reads everything that arrives on fd until `stop` is set and the pipe is quiet.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drain() { Finish(); }
  // Joining the thread first makes data_ readable without a lock. The joinable check allows a
  // second call, which the destructor makes.
  const std::string& Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  void run() {
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready <= 0) {
        // The flag is looked at only after 50 ms without data, so bytes already in the pipe are
        // still collected after a stop request.
        if (stop_) return;
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      data_.append(buf, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::string data_;
  // Declared last: the thread starts in the constructor and uses the other members, which must be
  // initialised by then.
  std::thread thread_;
};

class Console : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so no writer is left over for the next test.
  void TearDown() override { console::StopWriter(); }
};

TEST_F(Console, QueuedLinesArriveWholeInOrderOnTheirStreams) {
  Pipe a, b;
  Drain da(a.r), db(b.r);
  console::StartWriter();
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of every length up to a few KB, alternating between the streams.
        std::string line = std::to_string(t) + " " + std::to_string(i) + " " + std::string((t * 131 + i) % 3000, 'x') + "\n";
        // Even lines go to one pipe and odd lines to the other, so each stream sees a thread's
        // numbers in steps of two.
        console::Write(i % 2 ? b.w : a.w, line);
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(console::Flush(10s));

  std::map<int, int> next[2];  // per stream: thread -> next line number expected
  const std::string* outputs[2] = {&da.Finish(), &db.Finish()};
  for (int stream = 0; stream < 2; ++stream) {
    std::istringstream lines(*outputs[stream]);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      int t = -1, i = -1;
      std::string fill;
      std::istringstream fields(line);
      fields >> t >> i;
      std::getline(fields, fill);
      ASSERT_GE(t, 0) << line.substr(0, 40);
      ASSERT_EQ(fill.size(), static_cast<size_t>((t * 131 + i) % 3000) + 1) << "torn line " << t << " " << i;
      ASSERT_EQ(i % 2, stream);
      // The first number expected from a thread equals the stream's index: 0 on the even stream, 1
      // on the odd one.
      int& expected = next[stream].try_emplace(t, stream).first->second;
      ASSERT_EQ(i, expected) << "thread " << t << " out of order";
      expected += 2;
    }
    // 8 threads with 2000 lines each, split over two streams, make 8000 lines per stream; a lost
    // line at the end of a thread's run would show only here.
    EXPECT_EQ(count, kThreads * kLines / 2);
  }
}

TEST_F(Console, TextsKeepTheirOrderAcrossStreamsSharingADestination) {
  Pipe p;
  // A second descriptor number for the same pipe. A writer that grouped texts by descriptor would
  // put them in the wrong order, as every third line goes through this one.
  int dup = ::dup(p.w);
  Drain d(p.r);
  console::StartWriter();
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    console::Write(i % 3 ? p.w : dup, line);
    expected += line;
  }
  ASSERT_TRUE(console::Flush(10s));
  EXPECT_EQ(d.Finish(), expected);
  ::close(dup);
}

TEST_F(Console, ASlowStreamMakesCallersWaitAndLosesNothing) {
  Pipe p;  // nobody reads at first: the pipe fills, then the queue
  console::StartWriter();
  const std::string line(1000, 'y');
  constexpr int kLines = 12000;  // ~12 MB, three times what the queue holds
  std::atomic<int> written{0};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      console::Write(p.w, line + "\n");
      ++written;
    }
  });
  std::this_thread::sleep_for(300ms);
  // Counts lines whose Write has returned, so a caller held inside Write stops the count.
  int stalled = written.load();
  EXPECT_LT(stalled, kLines) << "the queue grew without bound instead of holding the producer";
  EXPECT_FALSE(console::Flush(50ms)) << "a stuck stream can't be drained";

  // Must start before the join: the producer is held inside Write and can finish only when the
  // pipe is read.
  Drain d(p.r);
  producer.join();
  ASSERT_TRUE(console::Flush(10s));
  const std::string& out = d.Finish();
  EXPECT_EQ(out.size(), static_cast<size_t>(kLines) * (line.size() + 1));
  EXPECT_EQ(out.find_first_not_of("y\n"), std::string::npos);
}

// A reader that takes 1 KB at a time, `pause` apart, keeping every byte.
class SlowDrain {
 public:
  SlowDrain(int fd, std::chrono::milliseconds pause) : fd_(fd), pause_(pause), thread_([this] { run(); }) {}
  ~SlowDrain() { Finish(); }
  // Takes effect after the reader's current pause, as the value is loaded anew in each round.
  void Speed(std::chrono::milliseconds pause) { pause_ = pause; }
  const std::string& Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  void run() {
    char buf[1024];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stop_) return;
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      data_.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(pause_.load());
    }
  }
  int fd_;
  std::atomic<std::chrono::milliseconds> pause_;
  std::atomic<bool> stop_{false};
  std::string data_;
  std::thread thread_;
};

TEST_F(Console, ASlowReaderPacesCallersInsteadOfStoppingThem) {
  Pipe p;
  console::StartWriter();
  SlowDrain reader(p.r, 10ms);  // about 100 KB/s: the full queue alone would take ~40 s
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    char line[128];
    for (int i = 0; !stop; ++i) {
      // Each line is 100 bytes: eight digits, a space, 90 letters and the newline. The number lets
      // a gap or a swap be found later.
      int n = std::snprintf(line, sizeof line, "%08d %s\n", i, std::string(90, 'p').c_str());
      console::Write(p.w, std::string_view(line, static_cast<size_t>(n)));
      ++written;
    }
  });
  // Wait until the producer is held (queue and pipe full), then for it to move on again.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int before = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    int now = written.load();
    std::this_thread::sleep_for(200ms);
    // The slow reader frees about 20 KB in 200 ms, roughly 200 lines, so a held producer still
    // advances a little. Fewer than 2000 lines therefore counts as held, and a count of zero means
    // it has not started.
    if (now > 0 && written.load() - now < 2000) {  // held: a fraction of its free pace
      before = written.load();
      break;
    }
  }
  ASSERT_GE(before, 0) << "the producer was never held";
  bool moved = false;
  while (!moved && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    moved = written.load() > before + 10;
  }
  EXPECT_TRUE(moved) << "no line got in until the queue was out";
  stop = true;
  // The reader has to speed up before the join and the Flush: at its old pace a full queue would
  // take about 40 s, longer than the 30 s allowed.
  reader.Speed(0ms);
  producer.join();
  ASSERT_TRUE(console::Flush(30s));
  const std::string& out = reader.Finish();
  // Every line whole and in order.
  std::istringstream lines(out);
  std::string l;
  int expect = 0;
  while (std::getline(lines, l)) {
    ASSERT_EQ(l, (std::ostringstream() << std::setw(8) << std::setfill('0') << expect).str() + " " +
                     std::string(90, 'p'));
    ++expect;
  }
  // Comparing with the count of returned Writes catches lines missing from the end, which the
  // numbering alone can't show.
  EXPECT_EQ(expect, written.load());
}

// A full pipe takes bytes a page at a time as its reader frees one. Two pages
// read must let a held caller in: a writer inside one large write(2) would
// hold the queue's space until the reader had taken the whole write.
TEST_F(Console, APageReadFromAFullPipeLetsAHeldCallerIn) {
  Pipe p;
  console::StartWriter();
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    char line[128];
    for (int i = 0; !stop; ++i) {
      int n = std::snprintf(line, sizeof line, "%08d %s\n", i, std::string(90, 'q').c_str());
      console::Write(p.w, std::string_view(line, static_cast<size_t>(n)));
      ++written;
    }
  });
  // Nobody reads: pipe and queue fill, and the producer is held.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  int before = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    int now = written.load();
    std::this_thread::sleep_for(300ms);
    // With no reader at all the count must stand completely still, unlike in the test with a slow
    // reader.
    if (now > 0 && written.load() == now) {
      before = now;
      break;
    }
  }
  ASSERT_GE(before, 0) << "the producer was never held";
  std::string out(8192, '\0');
  for (size_t got = 0; got < out.size();) {
    ssize_t n = ::read(p.r, out.data() + got, out.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  bool moved = false;
  // The extra ten seconds leave time for this wait even if holding the producer used up nearly the
  // whole first deadline.
  while (!moved && std::chrono::steady_clock::now() < deadline + 10s) {
    std::this_thread::sleep_for(20ms);
    moved = written.load() > before;
  }
  EXPECT_TRUE(moved) << "two pages read, and still no room for one line";
  stop = true;
  // The producer may be held again after its few extra lines, so a reader has to be running before
  // the join.
  SlowDrain reader(p.r, 0ms);
  producer.join();
  ASSERT_TRUE(console::Flush(60s));
  out += reader.Finish();
  std::istringstream lines(out);
  std::string l;
  int expect = 0;
  while (std::getline(lines, l)) {
    ASSERT_EQ(l, (std::ostringstream() << std::setw(8) << std::setfill('0') << expect).str() + " " +
                     std::string(90, 'q'));
    ++expect;
  }
  EXPECT_EQ(expect, written.load());
}

TEST_F(Console, ALoneLineIsWrittenWithoutAnotherToPushIt) {
  Pipe p;
  console::StartWriter();
  std::this_thread::sleep_for(20ms);  // the writer is asleep by now
  console::Write(p.w, "alone\n");
  pollfd r{p.r, POLLIN, 0};
  // Waits up to two seconds for the line to arrive with no Flush and no further text, so the
  // writer has to wake for this one alone.
  ASSERT_EQ(::poll(&r, 1, 2000), 1);
  char buf[16];
  ASSERT_EQ(::read(p.r, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "alone\n");
}

TEST_F(Console, AfterStopTextsAreWrittenAtOnce) {
  Pipe p;
  console::StartWriter();
  console::Write(p.w, "queued\n");
  console::StopWriter();  // drains first
  console::Write(p.w, "direct\n");
  char buf[32];
  // A single read finds both texts because neither is pending any more: stopping has drained the
  // first, and the second was written before Write returned.
  ssize_t n = ::read(p.r, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "queued\ndirect\n");
}

}  // namespace
