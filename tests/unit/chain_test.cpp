// The chain with both forms of stage: plain calls run in their place between
// coroutine stages, an Abort from a plain stage ends the chain for every later
// entry while the wrapping stages still finish, and an exception thrown in a
// plain stage reaches a wrapping stage as one thrown in a coroutine would.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "dispatch_support.hpp"
#include "stages/mode.hpp"
#include "http/server.hpp"

namespace tileproxy::http {
namespace {

struct ChainCase {
  const char* name;
  bool abortInPlain;
  bool throwInPlain;
  const char* order;  // what the stages and the handler saw, in turn
};

TEST(Chain, PlainAndCoroutineStagesInTurn) {
  testing_support::ModeScope release(Mode::Release);  // no route lines on standard output
  const ChainCase cases[] = {
      {"through", false, false, "wrap-in plain-a plain-b handler wrap-out"},
      {"aborted", true, false, "wrap-in plain-a plain-b wrap-out"},
      {"thrown", false, true, "wrap-in plain-a plain-b caught"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string order;
    auto server = Server::New();
    server->Use([&order](Context& ctx) -> awaitable<void> {
      order += "wrap-in ";
      try {
        co_await ctx.Next();
      } catch (const std::runtime_error&) {
        order += "caught";
        ctx.Status(500);
        ctx.Abort();  // as the recovery stage does: nothing after the failed stage runs
        co_return;
      }
      order += "wrap-out";
    });
    server->Use(Stage::Plain([&order](Context&) { order += "plain-a "; }));
    server->Use(Stage::Plain([&order, c](Context& ctx) {
      order += "plain-b ";
      if (c.throwInPlain) throw std::runtime_error("plain stage failed");
      if (c.abortInPlain) {
        ctx.Status(204);
        ctx.Abort();
      }
    }));
    server->GET("/x", [&order](Context& ctx) -> awaitable<void> {
      order += "handler ";
      ctx.Write("ok");
      co_return;
    }, "test.handler");
    auto ex = testing_support::Serve(*server, "GET", "/x");
    EXPECT_FALSE(ex->escaped);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(ex->ctx->StatusCode(), c.throwInPlain ? 500 : c.abortInPlain ? 204 : 200);
  }
}

}  // namespace
}  // namespace tileproxy::http
