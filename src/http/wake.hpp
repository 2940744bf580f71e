// One suspended request, resumed exactly once with a value. The value is
// posted to the executor the request waits on, so whoever resumes it (another
// I/O thread, a timer, the upstream fetch thread) never runs the request's code
// on its own thread.
#pragma once
#include <memory>
#include <type_traits>
#include <utility>

#include "http/asio.hpp"

namespace tileproxy::http {

template <typename T>
class Wake {
 public:
  virtual ~Wake() = default;
  virtual void Resume(T value) = 0;
};

namespace detail {

template <typename T, typename Handler>
class PostWake final : public Wake<T> {
 public:
  explicit PostWake(Handler handler)
      : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // The work guard travels with the handler: the waiter's event loop keeps
  // running while it waits, and is let go of inside post.
  void Resume(T value) override {
    Executor ex = work_;
    asio::post(std::move(ex), [h = std::move(handler_), w = std::move(work_), v = std::move(value)]() mutable {
      std::move(h)(std::move(v));
    });
  }

 private:
  using Executor = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                      asio::execution::outstanding_work.tracked))>;
  Executor work_;
  Handler handler_;
};

}  // namespace detail

template <typename T, typename Handler>
std::unique_ptr<Wake<T>> MakeWake(Handler handler) {
  return std::make_unique<detail::PostWake<T, std::decay_t<Handler>>>(std::move(handler));
}

}  // namespace tileproxy::http
