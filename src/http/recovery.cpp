/*
 * Awaits the rest of the chain; any exception leaving it becomes status 500 and aborts the
 * context.
 */
#include "http/recovery.hpp"

namespace tileproxy::http {

Stage RecoveryStage() {
  return [](Context& ctx) -> awaitable<void> {
    bool failed = false;
    try {
      co_await ctx.Next();
    } catch (...) {
      failed = true;
    }
    if (failed) {
      ctx.Status(500);
      ctx.WriteHeaderNow();
      ctx.Abort();
    }
  };
}

}  // namespace tileproxy::http
