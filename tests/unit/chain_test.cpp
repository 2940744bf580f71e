// The chain with every form of stage: plain calls run in their place between
// coroutine stages, an Abort from a plain stage ends the chain for every later
// entry while the wrapping stages still finish, and an exception thrown in a
// plain stage reaches a wrapping stage as one thrown in a coroutine would.
// Wraps (no coroutine of their own) behave as the coroutine stage that does
// the same around `co_await ctx.Next()`, also when more are entered than they
// have room for inline, and around coroutine stages that run the rest
// themselves; a handler tried plain first goes on as a coroutine only when it
// did not answer.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch_support.hpp"
#include "http/mode.hpp"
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

// One chain, spelled as words: "wrap:N" enters and leaves, "catch:N" also
// catches (status 500 and the chain ends, as the recovery stage does),
// "leavethrows:N" throws as it leaves, "co:N" a coroutine stage around the
// rest, "plain", "abort" (a plain stage that ends the chain with 204), and
// the handler: "handler", "throw", "first-yes" / "first-no" (tried plain
// first; "first-no" goes on as its coroutine).
struct WrapCase {
  const char* name;
  std::vector<std::string> chain;
  const char* order;
  int status;  // 0: the exception left the chain
};

Stage stageOf(const std::string& word, std::string& order) {
  auto colon = word.find(':');
  std::string kind = word.substr(0, colon), n = colon == std::string::npos ? "" : word.substr(colon + 1);
  if (kind == "wrap" || kind == "catch" || kind == "leavethrows") {
    Stage::Around a;
    a.enter = [&order, n](Context&) {
      order += n + "-in ";
      return static_cast<uint64_t>(n.size() + 40);
    };
    a.leave = [&order, n, kind](Context&, uint64_t word) {
      EXPECT_EQ(word, n.size() + 40);  // the word of its own enter
      order += n + "-out ";
      if (kind == "leavethrows") throw std::runtime_error("leave failed");
    };
    if (kind == "catch")
      a.caught = [&order, n](Context& ctx) {
        EXPECT_THROW(throw, std::runtime_error);  // still inside the handler of the thrown one
        order += n + "-caught ";
        ctx.Status(500);
      };
    return Stage::Wrap(std::move(a));
  }
  if (kind == "co")
    return [&order, n](Context& ctx) -> awaitable<void> {
      order += n + "-co-in ";
      co_await ctx.Next();
      order += n + "-co-out ";
    };
  if (kind == "plain") return Stage::Plain([&order](Context&) { order += "plain "; });
  if (kind == "abort")
    return Stage::Plain([&order](Context& ctx) {
      order += "abort ";
      ctx.Status(204);
      ctx.Abort();
    });
  if (kind == "throw")
    return Stage::Plain([&order](Context&) {
      order += "throw ";
      throw std::runtime_error("handler failed");
    });
  if (kind == "first-yes" || kind == "first-no")
    return Stage::PlainFirst(
        [&order, kind](Context& ctx) {
          order += "try ";
          if (kind == "first-no") return false;
          ctx.Write("stored");
          return true;
        },
        [&order](Context& ctx) -> awaitable<void> {
          order += "rest ";
          ctx.Write("fetched");
          co_return;
        });
  return [&order](Context& ctx) -> awaitable<void> {
    order += "handler ";
    ctx.Write("ok");
    co_return;
  };
}

TEST(Chain, WrapsBehaveAsCoroutineStagesAroundTheRest) {
  testing_support::ModeScope release(Mode::Release);
  const WrapCase cases[] = {
      {"through", {"wrap:a", "catch:b", "wrap:c", "plain", "handler"},
       "a-in b-in c-in plain handler c-out b-out a-out ", 200},
      {"thrown in the handler", {"wrap:a", "catch:b", "wrap:c", "throw"}, "a-in b-in c-in throw b-caught a-out ", 500},
      {"thrown with no catcher", {"wrap:a", "wrap:c", "throw"}, "a-in c-in throw ", 0},
      {"aborted", {"wrap:a", "catch:b", "abort", "handler"}, "a-in b-in abort b-out a-out ", 204},
      {"a leave throws", {"wrap:a", "catch:b", "leavethrows:c", "handler"},
       "a-in b-in c-in handler c-out b-caught a-out ", 500},
      {"the outermost leave throws", {"leavethrows:a", "catch:b", "handler"}, "a-in b-in handler b-out a-out ", 0},
      {"more wraps than room", {"wrap:a", "catch:b", "wrap:c", "wrap:d", "wrap:e", "wrap:f", "throw"},
       "a-in b-in c-in d-in e-in f-in throw b-caught a-out ", 500},
      {"past the room, through", {"wrap:a", "wrap:b", "wrap:c", "wrap:d", "wrap:e", "catch:f", "handler"},
       "a-in b-in c-in d-in e-in f-in handler f-out e-out d-out c-out b-out a-out ", 200},
      {"past the room, caught there", {"wrap:a", "wrap:b", "wrap:c", "wrap:d", "catch:e", "wrap:f", "throw"},
       "a-in b-in c-in d-in e-in f-in throw e-caught d-out c-out b-out a-out ", 500},
      {"around a coroutine stage", {"wrap:a", "co:x", "catch:b", "wrap:c", "handler"},
       "a-in x-co-in b-in c-in handler c-out b-out x-co-out a-out ", 200},
      {"caught inside a coroutine stage", {"wrap:a", "co:x", "catch:b", "wrap:c", "throw"},
       "a-in x-co-in b-in c-in throw b-caught x-co-out a-out ", 500},
      {"tried plain, answered", {"wrap:a", "catch:b", "first-yes"}, "a-in b-in try b-out a-out ", 200},
      {"tried plain, goes on", {"wrap:a", "catch:b", "first-no"}, "a-in b-in try rest b-out a-out ", 200},
      {"goes on past the room", {"wrap:a", "wrap:b", "wrap:c", "wrap:d", "wrap:e", "first-no"},
       "a-in b-in c-in d-in e-in try rest e-out d-out c-out b-out a-out ", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string order;
    auto server = Server::New();
    for (size_t i = 0; i + 1 < c.chain.size(); ++i) server->Use(stageOf(c.chain[i], order));
    server->GET("/x", stageOf(c.chain.back(), order), "test.handler");
    auto ex = testing_support::Serve(*server, "GET", "/x");
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(static_cast<bool>(ex->escaped), c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(ex->ctx->StatusCode(), c.status);
      EXPECT_TRUE(ex->ctx->Written());
    }
  }
}

}  // namespace
}  // namespace tileproxy::http
