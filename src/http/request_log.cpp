/*
 * Builds a stage that awaits the rest of the chain.
 */
#include "http/request_log.hpp"

namespace tileproxy::http {

Stage RequestLogStage() {
  return [](Context& ctx) -> awaitable<void> { co_await ctx.Next(); };
}

}  // namespace tileproxy::http
