/*
 * Runs requests through a test server whose handlers throw in different ways, then checks what the
 * recovery stage leaves behind: the response state, the request-log line and the report. The
 * outcomes fall into three groups: a plain 500, a 500 that comes too late because output was
 * already written, and a broken connection that gets no answer. The last tests call the
 * request-head and stack-trace functions directly, without the server. Several expectations look
 * for this file's name and source text in a trace, so they depend on line information and on the
 * source being readable.
 */
#include "stages/recovery.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <regex>
#include <system_error>
#include <vector>

#include <boost/system/system_error.hpp>

#include "http/mode.hpp"
#include "stages/request_log.hpp"
#include "http/server.hpp"
#include "stages/stack_trace.hpp"
#include "http/url_codec.hpp"
#include "dispatch_support.hpp"

namespace tileproxy::http {
namespace {

using testing_support::Exchange;
using testing_support::ModeScope;

// The failure recorded for an escaped exception does not stop the test: the exchange is still
// returned, so the caller's own checks run as well.
std::unique_ptr<Exchange> serve(const Server& server, const std::string& target,
                                const testing_support::Headers& headers = {}) {
  auto ex = testing_support::Serve(server, "GET", target, headers);
  if (ex->escaped) ADD_FAILURE() << "an exception left the chain";
  return ex;
}

// A test server with the two default stages writing into vectors, and handlers
// that panic in each way.
class RecoveryTest : public ::testing::Test {
 protected:
  // The log stage is added before the recovery stage, so it stands outside it and its line can
  // show the status that recovery set.
  RecoveryTest() : server(Server::New()) {
    RequestLogOptions log;
    log.output = [this](std::string_view line) { logLines.emplace_back(line); };
    server->Use(RequestLogStage(log));
    server->Use(RecoveryStage([this](std::string_view report) { reports.emplace_back(report); }));
    server->Use([this](Context&) -> awaitable<void> {
      ++stageRuns;
      co_return;
    });
    // The co_return after a throw is never reached, but it makes the lambda a coroutine. Without
    // it the lambda would be a plain function that throws when called, not when its awaitable
    // runs.
    add("/std", [](Context&) -> awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    });
    // The write comes first, so status 200 is committed before the throw.
    add("/after", [](Context& ctx) -> awaitable<void> {
      ctx.Write("partial");
      throw std::logic_error("half way");
      co_return;
    });
    // Here the exception starts inside the standard library. The call sits in the co_return
    // statement itself, and the trace test looks for exactly that source text.
    add("/at", [](Context&) -> awaitable<void> {
      std::vector<int> none;
      co_return (void)none.at(3);
    });
    // An int carries no message, so the report can name only its type.
    add("/int", [](Context&) -> awaitable<void> {
      throw 42;
      co_return;
    });
    add("/text", [](Context&) -> awaitable<void> {
      throw "plain text";
      co_return;
    });
    // This one throws Boost's system_error and "/reset" the standard one; both must be recognised.
    // The header is set but nothing is written, so no status has been committed yet.
    add("/epipe", [](Context& ctx) -> awaitable<void> {
      ctx.Header("Content-Type", "image/png");
      throw boost::system::system_error(make_error_code(boost::asio::error::broken_pipe), "write");
      co_return;
    });
    add("/reset", [](Context&) -> awaitable<void> {
      throw std::system_error(ECONNRESET, std::system_category(), "read");
      co_return;
    });
    // The code, EIO, does not speak of a lost connection; only the message does, and that must be
    // enough.
    add("/reset-text", [](Context&) -> awaitable<void> {
      throw std::system_error(EIO, std::generic_category(), "sendfile: Connection reset by peer");
      co_return;
    });
    // The counterpart of "/reset-text": the words alone do not make a broken connection when the
    // exception is no system error, so this ends as a 500.
    add("/not-a-system-error", [](Context&) -> awaitable<void> {
      throw std::runtime_error("broken pipe");
      co_return;
    });
    // A system error whose code and text have nothing to do with the connection is an ordinary
    // panic.
    add("/other-errno", [](Context&) -> awaitable<void> {
      throw std::system_error(ENOENT, std::system_category(), "open");
      co_return;
    });
    add("/ok", [](Context& ctx) -> awaitable<void> {
      ctx.Write("fine");
      co_return;
    });
  }

  void add(const std::string& path, Stage handler) { server->GET(path, std::move(handler), path); }

  std::unique_ptr<Server> server;
  std::vector<std::string> logLines;
  std::vector<std::string> reports;
  int stageRuns = 0;
};

// A panic report carries both forms one after the other, kDate before "[Recovery]" and kStamp
// after it; a broken-connection report has kDate alone. Patterns are used because the clock
// differs in each run.
const std::string kDate = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";
const std::string kStamp = R"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d)";

TEST_F(RecoveryTest, PanicsBecome500WithAnEmptyBody) {
  ModeScope mode(Mode::Release);
  // The text for "/at" is libstdc++'s own wording, so that case holds only with that library.
  const std::pair<const char*, const char*> cases[] = {
      {"/std", "boom"},
      {"/at", "vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)"},
      {"/int", "exception of type int"},
      {"/text", "plain text"},
      {"/not-a-system-error", "broken pipe"},
      {"/other-errno", "open: No such file or directory"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    // One server handles all the cases, so both vectors are emptied for the counts of one below to
    // mean this request alone.
    logLines.clear();
    reports.clear();
    auto ex = serve(*server, path);
    ResponseState& r = ex->ctx->Response();
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.committedStatus, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.dropConnection);
    EXPECT_TRUE(ex->ctx->IsAborted());
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines[0].find("| 500 |"), std::string::npos) << logLines[0];
    ASSERT_EQ(reports.size(), 1u);
    // Release form: no request head.
    std::regex shape("^\n\n\x1b\\[31m" + kDate + " \\[Recovery\\] " + kStamp + " panic recovered:\n" +
                     std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                     "\n(.*\n)*\x1b\\[0m\n$");
    // The panic text is escaped before it goes into the pattern, or the parentheses in "(which is
    // 3)" would group instead of matching themselves. The free lines after it leave room for the
    // trace.
    EXPECT_TRUE(std::regex_search(reports[0], shape)) << reports[0];
    EXPECT_EQ(reports[0].find("GET "), std::string::npos);
  }
  // The server carries on.
  auto ok = serve(*server, "/ok");
  EXPECT_EQ(ok->ctx->Response().committedStatus, 200);
  EXPECT_EQ(ok->ctx->Response().body, "fine");
}

// The patterns here quote the throwing lines of the fixture's handlers, so a change to those lines
// must be made here too.
TEST_F(RecoveryTest, TraceStartsWhereTheExceptionWasThrown) {
  ModeScope mode(Mode::Release);
  serve(*server, "/std");
  ASSERT_EQ(reports.size(), 1u);
  std::string report = reports[0];
  // The 5 skips "boom" and its newline. The pattern is anchored there, so the handler's throw must
  // be the very first frame, with nothing of the runtime or of recovery above it.
  std::string trace = report.substr(report.find("boom\n") + 5);
  // First frame: this file, the throwing line, then its source text.
  std::regex first(R"(^\S*recovery_test\.cpp:\d+ \(0x[0-9a-f]+\)\n\t[^\n]+: throw std::runtime_error\("boom"\);\n)");
  EXPECT_TRUE(std::regex_search(trace, first)) << trace;

  // A throw from inside the C++ runtime is traced too, down to the caller here.
  reports.clear();
  serve(*server, "/at");
  ASSERT_EQ(reports.size(), 1u);
  // This pattern is not anchored, since frames of the library may stand above the handler's.
  EXPECT_TRUE(std::regex_search(reports[0], std::regex(R"(recovery_test\.cpp:\d+ \(0x[0-9a-f]+\)\n\t[^\n]+: co_return \(void\)none\.at\(3\);\n)")))
      << reports[0];
}

TEST_F(RecoveryTest, DebugFormShowsTheRequestHeadWithoutCredentials) {
  ModeScope mode(Mode::Debug);
  ::testing::internal::CaptureStdout();
  serve(*server, "/std?x=1", {{"Authorization", "Basic c2VjcmV0"}, {"X-Trace", "a:b"}, {"authorization", "Bearer t"}});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(reports.size(), 1u);
  // Both credential fields are expected side by side, ahead of X-Trace although one was given
  // after it, and under one spelling of the name with only the value hidden.
  std::string head =
      "GET /std?x=1 HTTP/1.1\r\nHost: tiles.example\r\nAuthorization: *\r\nAuthorization: *\r\nX-Trace: a:b\r\n\r\n";
  std::regex shape("^\n\n\x1b\\[31m" + kDate + " \\[Recovery\\] " + kStamp + " panic recovered:\n");
  EXPECT_TRUE(std::regex_search(reports[0], shape)) << reports[0];
  EXPECT_NE(reports[0].find(" panic recovered:\n" + head + "\nboom\n"), std::string::npos) << reports[0];
  // The search stops before the trace: a trace quotes source lines, and the serve call above
  // spells out the very values looked for.
  std::string shown = reports[0].substr(0, reports[0].find("\nboom\n"));
  EXPECT_EQ(shown.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(shown.find("Bearer"), std::string::npos);
  EXPECT_EQ(out.find("Headers were already written"), std::string::npos);
}

TEST_F(RecoveryTest, PanicAfterWritingKeepsWhatTheClientGot) {
  ModeScope mode(Mode::Debug);
  ::testing::internal::CaptureStdout();
  auto ex = serve(*server, "/after");
  std::string out = ::testing::internal::GetCapturedStdout();
  ResponseState& r = ex->ctx->Response();
  // The 200 was fixed when "partial" was written. The later 500 reaches only status, which is what
  // the log line below shows.
  EXPECT_EQ(r.committedStatus, 200);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "partial");
  EXPECT_EQ(out,
            "[TILEPROXY-debug] [WARNING] Headers were already written. Wanted to override status code 200 with 500\n");
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("| 500 |"), std::string::npos) << logLines[0];
}

TEST_F(RecoveryTest, BrokenConnectionIsRecordedAndAnsweredWithNothing) {
  struct Case {
    const char* path;
    const char* text;
  };
  // Each text is the exception's what(): the given prefix, then the message of its code. For
  // "/reset-text" the prefix already names the reset, and EIO adds "Input/output error".
  const Case cases[] = {
      {"/epipe", "write: Broken pipe"},
      {"/reset", "read: Connection reset by peer"},
      {"/reset-text", "sendfile: Connection reset by peer: Input/output error"},
  };
  // Unlike a panic, a broken connection is reported in the same form in both modes, with the
  // request head even in Release.
  for (Mode m : {Mode::Debug, Mode::Release}) {
    ModeScope mode(m);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      logLines.clear();
      reports.clear();
      auto ex = serve(*server, c.path, {{"Authorization", "Basic c2VjcmV0"}});
      ResponseState& r = ex->ctx->Response();
      EXPECT_TRUE(r.dropConnection);
      // Nothing sets a status, so the 200 is merely the initial value; dropConnection is what
      // tells this case from a success.
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      // The error is also kept on the response, from where it shows up in the log line as "Error
      // #01".
      ASSERT_EQ(r.errors.size(), 1u);
      EXPECT_EQ(r.errors[0].text, c.text);
      EXPECT_FALSE(r.errors[0].meta);
      ASSERT_EQ(reports.size(), 1u);
      std::string head = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: tiles.example\r\nAuthorization: *\r\n\r\n";
      std::regex shape("^\n\n\x1b\\[31m" + kDate + " $");
      // The report is split at the error text: the part before it holds the time and is matched by
      // pattern, the rest is compared exactly, so a stack trace after the head would fail the
      // test.
      std::string prefix = reports[0].substr(0, reports[0].find(c.text));
      EXPECT_TRUE(std::regex_search(prefix, shape)) << reports[0];
      EXPECT_EQ(reports[0].substr(prefix.size()), std::string(c.text) + "\n" + head + "\x1b[0m\n");
      ASSERT_EQ(logLines.size(), 1u);
      EXPECT_NE(logLines[0].find("| 200 |"), std::string::npos) << logLines[0];
      EXPECT_NE(logLines[0].find("\"\nError #01: " + std::string(c.text) + "\n"), std::string::npos) << logLines[0];
    }
  }
}

TEST(RequestHead, RequestLineAndFieldsAsReceived) {
  Request req;
  req.method_string("PATCH");
  req.target("/a%20b?q=1");
  // Beast holds the version as major times ten plus minor, so 10 is written as HTTP/1.0.
  req.version(10);
  req.insert("host", "h");
  req.insert("X-Authorization", "kept");
  // Hiding goes by the whole field name in any letter case. The two fields that only contain the
  // word keep their values, and "host" keeps its spelling while this name is rewritten.
  req.insert("AUTHORIZATION", "Digest secret");
  req.insert("Authorization-Info", "kept too");
  EXPECT_EQ(RequestHead(req),
            "PATCH /a%20b?q=1 HTTP/1.0\r\nhost: h\r\nX-Authorization: kept\r\nAuthorization: *\r\n"
            "Authorization-Info: kept too\r\n\r\n");
}

TEST(StackTrace, ShortFunctionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"tileproxy::http::Server::Dispatch(tileproxy::http::Context&) const", "Server::Dispatch"},
      {"tileproxy::http::(anonymous namespace)::recover(PanicLogger&, tileproxy::http::Context&)", "recover"},
      {"tileproxy::main::tileHandler(tileproxy::http::Context&) [clone .actor]", "tileHandler"},
      {"std::vector<int, std::allocator<int> >::_M_range_check(unsigned long) const", "vector::_M_range_check"},
      {"void tileproxy::http::Fill<int>(int)", "Fill"},
      {"tileproxy::http::Cache<std::map<int, int> >::Get(int)", "Cache::Get"},
      {"boost::asio::detail::executor_function::complete<boost::asio::detail::binder0<F>, std::allocator<void> >(impl_base*, bool)",
       "complete"},
      {"tileproxy::http::RecoveryStage()::{lambda(tileproxy::http::Context&)#1}::operator()(tileproxy::http::Context&) const",
       "RecoveryStage()::{lambda(tileproxy::http::Context&)#1}::operator()"},
      {"tileproxy::http::Version::operator<(tileproxy::http::Version const&) const", "Version::operator<"},
      {"main", "main"},
      {"", ""},
  };
  // Return types, parameters and template arguments go, and in these cases the kept part starts at
  // a qualifier with a capital or with template arguments, else at the function's own name. Hence
  // "vector::_M_range_check", but plain "complete" without executor_function. The "<" of
  // "operator<" must not be taken for the start of template arguments.
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortFunctionName(in), want) << in;
}

TEST(StackTrace, CallerTraceWhenTheExceptionCameFromElsewhere) {
  // An exception made on another thread carries no record of this thread.
  std::exception_ptr foreign;
  // The join must come before the rethrow, so that foreign is set and no longer being written.
  std::thread([&] {
    try {
      throw std::runtime_error("elsewhere");
    } catch (...) {
      foreign = std::current_exception();
    }
  }).join();
  try {
    std::rethrow_exception(foreign);
  } catch (...) {
    // The trace has to fall back to the stack of this thread: it names this file, yet must not
    // show the throw that ran on the other thread.
    StackTrace trace = CurrentExceptionTrace();
    EXPECT_GT(trace.size, 0u);
    std::string text = FormatStackTrace(trace);
    EXPECT_NE(text.find("recovery_test.cpp"), std::string::npos) << text;
    EXPECT_EQ(text.find("throw std::runtime_error(\"elsewhere\")"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tileproxy::http
