// The levelled logger and its line logger: which operations write at which
// priority, the shape of a line, and the process-wide logger.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "log/line_logger.hpp"
#include "log/log.hpp"

namespace tileproxy::logging {
namespace {

// A pipe whose write end a LineLogger writes to; Drain reads what arrived.
class Pipe {
 public:
  Pipe() {
    // Non-blocking matters because the write end stays open while the test reads: once the pipe is
    // empty, read fails at once instead of waiting, and that ends the loop in Drain.
    EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  // Takes everything out of the pipe, so a second call returns only what was written after the
  // first.
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The expected start of a line for second t, 20 characters with its trailing space: 10 for the
// date, 1, 8 for the time, 1. The tests cut lines at 20 for this reason.
std::string head(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Indexed by Priority, so the order here must follow the values of the constants, starting with
// LOG_DEBUG at 0.
const char* const kPrefix[] = {"DEBUG: ", "NOTICE: ", "ERROR: ", "CRITICAL: "};

int call(Logger& l, Priority op, std::string_view msg) {
  switch (op) {
    case LOG_DEBUG: return l.Debug(msg);
    case LOG_NOTICE: return l.Notice(msg);
    case LOG_ERR: return l.Err(msg);
    default: return l.Crit(msg);
  }
}

TEST(LoggerTest, WritesOperationsAtOrAboveItsPriority) {
  // Of the 16 pairs, 10 write and 6 stay silent; at level LOG_ERR, for example, only Err and Crit
  // reach the pipe.
  for (Priority level = LOG_DEBUG; level <= LOG_CRIT; ++level) {
    for (Priority op = LOG_DEBUG; op <= LOG_CRIT; ++op) {
      Pipe p;
      auto logger = New(std::make_shared<LineLogger>(p.writeEnd()), level);
      EXPECT_EQ(call(*logger, op, "m"), 0);
      std::string got = p.Drain();
      if (op >= level) {
        ASSERT_GE(got.size(), 20u) << level << "/" << op;
        EXPECT_EQ(got.substr(20), std::string(kPrefix[op]) + "m\n") << level << "/" << op;
      } else {
        EXPECT_EQ(got, "") << level << "/" << op;
      }
    }
  }
}

TEST(LineLoggerTest, LineHasLocalDateTimeHeadAndOneLineFeed) {
  struct Case {
    std::string text, tail;
  } cases[] = {
      {"NOTICE: hello", "NOTICE: hello\n"},
      {"ends with feed\n", "ends with feed\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"\n\n", "\n\n"},
  };
  for (const Case& c : cases) {
    Pipe p;
    LineLogger log(p.writeEnd());
    // The second may turn over during Output, so the head may match the time taken before or after
    // it.
    std::time_t before = std::time(nullptr);
    EXPECT_EQ(log.Output(c.text), 0);
    std::time_t after = std::time(nullptr);
    std::string got = p.Drain();
    ASSERT_GE(got.size(), 20u);
    std::string h = got.substr(0, 20);
    EXPECT_TRUE(h == head(before) || h == head(after)) << h;
    // A feed is added only when the text does not already end in one: empty text gains one, while
    // two feeds stay two.
    EXPECT_EQ(got.substr(20), c.tail) << c.text;
  }
}

TEST(LoggerTest, EmptyMessageStillGivesDateTimeAndPrefix) {
  Pipe p;
  auto logger = New(std::make_shared<LineLogger>(p.writeEnd()), LOG_DEBUG);
  logger->Err("");
  std::string got = p.Drain();
  // 20 for the head, 7 for the prefix with its space, 1 for the line feed.
  ASSERT_EQ(got.size(), 20u + 8u);
  EXPECT_EQ(got.substr(20), "ERROR: \n");
}

TEST(LoggerTest, ReturnsWriteErrorOnlyWhenItWrites) {
  auto logger = New(std::make_shared<LineLogger>(-1), LOG_ERR);  // every write fails: EBADF
  EXPECT_EQ(logger->Err("x"), EBADF);
  EXPECT_EQ(logger->Crit("x"), EBADF);
  EXPECT_EQ(logger->Notice("x"), 0);
  EXPECT_EQ(logger->Debug("x"), 0);
}

TEST(StdLoggerTest, DefaultIsNoticeOnStderrAndSetLogReplacesIt) {
  Pipe p;
  int savedErr = dup(2);
  ASSERT_GE(savedErr, 0);
  // Descriptor 2 points at the pipe only for the two calls below. Std() must still be the default
  // logger here, so no earlier test in the process may leave another one set.
  ASSERT_EQ(dup2(p.writeEnd(), 2), 2);
  Std().Debug("hidden");
  Std().Notice("shown");
  dup2(savedErr, 2);
  close(savedErr);
  std::string got = p.Drain();
  ASSERT_GE(got.size(), 20u);
  EXPECT_EQ(got.substr(20), "NOTICE: shown\n");

  Pipe q;
  SetLog(std::make_shared<LineLogger>(q.writeEnd()), LOG_ERR);
  Std().Notice("hidden");
  Std().Err("shown");
  got = q.Drain();
  ASSERT_GE(got.size(), 20u);
  EXPECT_EQ(got.substr(20), "ERROR: shown\n");

  SetLogger(nullptr);  // ignored: Std() stays usable
  Std().Crit("still here");
  EXPECT_NE(q.Drain().find("CRITICAL: still here\n"), std::string::npos);

  // Must run before q goes out of scope, or the process-wide logger would keep a descriptor number
  // that is already closed.
  SetLog(std::make_shared<LineLogger>(2), LOG_NOTICE);  // back to the default for other tests
}

}  // namespace
}  // namespace tileproxy::logging
