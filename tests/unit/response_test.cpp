/*
 * Checks how header names are put into canonical form and how a ResponseState goes from a pending
 * status to a committed one. Until the first Write or Commit, SetStatus replaces the pending
 * value; that first call fixes committedStatus, and a later SetStatus moves only status. In debug
 * mode such a late change prints a warning to standard output, so the tests pick a mode with
 * ModeScope and capture what is printed.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "http/header_map.hpp"
#include "http/mode.hpp"
#include "dispatch_support.hpp"

namespace tileproxy::http {
namespace {

using testing_support::ModeScope;

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string printed(F f) {
  ::testing::internal::CaptureStdout();
  // Must not itself capture output: googletest allows one standard output capture at a time.
  f();
  return ::testing::internal::GetCapturedStdout();
}

// Names go out with each word capitalised; a name with a byte that is no
// token character goes out as it came.
TEST(HeaderNames, CanonicalForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"x-FORWARDED-for", "X-Forwarded-For"},
      {"ETAG", "Etag"},
      {"-x", "-X"},
      {"x--y", "X--Y"},
      {"x-1a", "X-1a"},
      {"a_b-c", "A_b-C"},
      {"", ""},
      {"bad name", "bad name"},
      {"bad:name", "bad:name"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
      {"a-very-long-header-name-beyond-short-strings", "A-Very-Long-Header-Name-Beyond-Short-Strings"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(StatusRule, ZeroNegativeOrThePendingStatusChangeNothing) {
  // Debug is the mode that prints the warning, so empty output here shows the codes were ignored,
  // not merely silenced.
  ModeScope mode(Mode::Debug);
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after the header" : "before the header");
    ResponseState r;
    r.SetStatus(404);
    if (committed) r.Commit();
    std::string out = printed([&] {
      for (int code : {0, -1, -500, 404}) r.SetStatus(code);
    });
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(out, "");
  }
}

TEST(StatusRule, PendingStatusGoesOutWithTheFirstByte) {
  ResponseState r;
  EXPECT_EQ(r.status, 200);
  r.SetStatus(404);
  r.SetStatus(400);
  EXPECT_FALSE(r.written);
  r.Write("no");
  r.Write("pe");
  EXPECT_TRUE(r.written);
  // The last status before the first byte wins: 200, then 404, then 400. The second Write adds to
  // the body, 2 + 2 = 4 bytes.
  EXPECT_EQ(r.committedStatus, 400);
  EXPECT_EQ(r.body, "nope");
  EXPECT_EQ(r.bytesWritten, 4u);

  ResponseState empty;
  empty.SetStatus(204);
  empty.Commit();
  // A repeated Commit must change nothing.
  empty.Commit();
  EXPECT_EQ(empty.committedStatus, 204);
  EXPECT_EQ(empty.bytesWritten, 0u);
}

TEST(StatusRule, AStatusAfterTheHeaderOnlyChangesTheLog) {
  for (Mode m : {Mode::Debug, Mode::Release, Mode::Test}) {
    ModeScope mode(m);
    ResponseState r;
    r.Write("x");
    std::string out = printed([&] { r.SetStatus(500); });
    EXPECT_EQ(r.committedStatus, 200);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(out, m == Mode::Debug ? "[TILEPROXY-debug] [WARNING] Headers were already written. Wanted to override "
                                      "status code 200 with 500\n"
                                    : "");
  }
}

TEST(StatusRule, ResetStartsTheNextRequestAfresh) {
  ResponseState r;
  // Moves the fields off their defaults first, so that Reset has something to undo. Afterwards
  // committedStatus is 0 while the pending status is 200 again.
  r.SetStatus(500);
  r.header.Set("X-A", "1");
  r.Write("body");
  r.errors.push_back({"e", std::nullopt});
  r.dropConnection = true;
  r.Reset();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.committedStatus, 0);
  EXPECT_EQ(r.bytesWritten, 0u);
  EXPECT_FALSE(r.dropConnection);
  EXPECT_TRUE(r.header.Empty());
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.errors.empty());
}

}  // namespace
}  // namespace tileproxy::http
