// The context of one request: what a stage or handler reads of the request, the
// response state it changes through the status rule, and its place in the chain.
// A stage runs the rest of the chain with `co_await ctx.Next()`, or ends the chain
// for every later entry with `ctx.Abort()`.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/asio.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tileproxy::http {

class Context;

// A stage or handler, in one of four forms. Only the first costs a coroutine
// frame per request; the others are plain calls for what never waits.
//  - a coroutine: runs the rest of the chain itself with `co_await ctx.Next()`;
//  - Plain: a call that never waits and never runs the rest itself (it may Abort);
//  - Wrap: a stage around the rest that never waits itself. Enter runs before
//    the rest and its result comes back to Leave, which runs after the rest.
//    With Caught, the wrap handles what the rest threw: Caught runs inside the
//    catch handler (the exception is still the current one), in place of Leave,
//    and ends the chain. Wraps entered after the one that caught don't leave, as
//    the code after a coroutine stage's co_await doesn't run when the rest threw;
//  - PlainFirst: a handler tried as a plain call first, which returns whether it
//    answered; only when it did not is its coroutine form run (a stored tile is
//    answered in place, a miss goes on to wait for the upstream).
class Stage {
 public:
  using Async = std::function<awaitable<void>(Context&)>;
  using PlainCall = std::function<void(Context&)>;
  using TryCall = std::function<bool(Context&)>;
  struct Around {
    std::function<uint64_t(Context&)> enter;
    std::function<void(Context&, uint64_t)> leave;
    std::function<void(Context&)> caught;
  };
  enum class Kind : uint8_t { Async, Plain, Wrap, PlainFirst };

  Stage() = default;
  template <typename F, std::enable_if_t<std::is_invocable_r_v<awaitable<void>, F&, Context&>, int> = 0>
  Stage(F f) : async_(std::move(f)) {}
  static Stage Plain(PlainCall f) {
    Stage s;
    s.kind_ = Kind::Plain;
    s.plain_ = std::move(f);
    return s;
  }
  static Stage Wrap(Around around) {
    Stage s;
    s.kind_ = Kind::Wrap;
    s.around_ = std::make_shared<const Around>(std::move(around));
    return s;
  }
  static Stage PlainFirst(TryCall first, Async rest) {
    Stage s;
    s.kind_ = Kind::PlainFirst;
    s.try_ = std::move(first);
    s.async_ = std::move(rest);
    return s;
  }

  Kind kind() const { return kind_; }
  bool IsPlain() const { return kind_ == Kind::Plain; }
  void CallPlain(Context& ctx) const { plain_(ctx); }
  bool TryPlain(Context& ctx) const { return try_(ctx); }
  uint64_t Enter(Context& ctx) const { return around_->enter ? around_->enter(ctx) : 0; }
  void Leave(Context& ctx, uint64_t word) const {
    if (around_->leave) around_->leave(ctx, word);
  }
  bool Catches() const { return static_cast<bool>(around_->caught); }
  void Caught(Context& ctx) const { around_->caught(ctx); }
  // The coroutine form (Async, and PlainFirst's rest).
  awaitable<void> operator()(Context& ctx) const { return async_(ctx); }

 private:
  Kind kind_ = Kind::Async;
  Async async_;
  PlainCall plain_;
  TryCall try_;
  std::shared_ptr<const Around> around_;
};
using Chain = std::vector<Stage>;

struct Param {
  std::string_view name;   // points into the route's pattern
  std::string_view value;  // points into the path that matched
};

// The parameters of the matched route, in order. Routes have few, so they
// are held in the context itself: matching a route allocates nothing.
class Params {
 public:
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  void push_back(Param p) {
    if (size_ < kInline && heap_.empty()) inline_[size_] = std::move(p);
    else spill().push_back(std::move(p));
    ++size_;
  }
  // Drops the parameters from n on (a match that failed part way).
  void resize(size_t n) {
    if (n >= size_) return;
    if (!heap_.empty()) heap_.resize(n);
    else
      for (size_t i = n; i < size_; ++i) inline_[i] = {};
    size_ = n;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Param* begin() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  const Param* end() const { return begin() + size_; }
  const Param& operator[](size_t i) const { return begin()[i]; }

 private:
  static constexpr size_t kInline = 4;
  std::vector<Param>& spill() {
    if (heap_.empty()) {
      heap_.reserve(size_ * 2);
      for (size_t i = 0; i < size_; ++i) heap_.push_back(std::move(inline_[i]));
    }
    return heap_;
  }
  std::array<Param, kInline> inline_;
  std::vector<Param> heap_;  // all of them, once more than kInline came
  size_t size_ = 0;
};

class Context {
 public:
  // The texts are the caller's (the connection keeps them in its buffers) and
  // must outlive the context; so must the path for the route's parameters.
  Context(const Request& request, std::string_view path, std::string_view rawQuery, std::string_view host,
          std::string_view peerAddress, IoExecutor executor);

  // --- the request ---
  const Request& Req() const { return request_; }
  std::string_view Method() const { return request_.method_string(); }
  std::string_view Path() const { return path_; }          // percent-decoded once
  std::string_view RawQuery() const { return rawQuery_; }  // as received
  std::string_view Host() const { return host_; }          // as the client sent it
  std::string_view PeerAddress() const { return peer_; }   // "ip:port", "[v6]:port" or ""
  std::string_view GetHeader(std::string_view name) const { return request_.Get(name); }  // first value, "" when absent
  std::string_view Param(std::string_view name) const;      // "" when the route has none
  std::string Query(std::string_view key) const;            // first value, "" when absent
  Params& MutableParams() { return params_; }
  // The pattern of the route that matched ("" for none), set by dispatch.
  std::string_view RoutePattern() const { return routePattern_; }
  void SetRoutePattern(std::string_view pattern) { routePattern_ = pattern; }

  // --- the response, under the status rule ---
  void Status(int code) { response_.SetStatus(code); }
  int StatusCode() const { return response_.status; }
  bool Written() const { return response_.written; }
  HeaderMap& ResponseHeader() { return response_.header; }
  // Sets a response header; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  void Write(std::string_view bytes) { response_.Write(bytes); }
  void WriteStream(std::unique_ptr<BodyStream> body) { response_.WriteStream(std::move(body)); }
  void WriteHeaderNow() { response_.Commit(); }
  void Error(std::string text, std::optional<std::string> meta = std::nullopt);
  ResponseState& Response() { return response_; }
  const ResponseState& Response() const { return response_; }

  // --- the chain ---
  awaitable<void> Run(const Chain& chain);  // runs a chain from its start
  // Runs a chain from its start as far as it goes without waiting: true when
  // it ended so; false at a stage that waits, which Resume then goes on with.
  bool RunPlain(const Chain& chain);
  awaitable<void> Resume();
  awaitable<void> Next();
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }

  const IoExecutor& Executor() const { return executor_; }

 private:
  static constexpr size_t kAborted = static_cast<size_t>(-1) / 2;

  const Request& request_;
  std::string_view path_;
  std::string_view rawQuery_;
  std::string_view host_;
  std::string_view peer_;
  IoExecutor executor_;
  Params params_;
  std::string_view routePattern_;
  ResponseState response_;
  // A wrap entered and not yet left. Wraps beyond the room here run as a
  // coroutine around the rest instead (no chain of ours has that many).
  struct Entered {
    const Stage* stage;
    uint64_t word;
  };
  static constexpr size_t kWrapRoom = 4;

  // Runs the chain on from index_, with the wraps from `base` on as its own;
  // `waiting`, when given, is the stage at index_ that waits, run first.
  awaitable<void> goOn(size_t base, const Stage* waiting);
  const Stage* runUntilWait();
  awaitable<void> wait(const Stage& stage);
  awaitable<void> aroundRest(const Stage& stage);
  void catchIn(size_t base);
  void leaveWraps(size_t base);

  const Chain* chain_ = nullptr;
  size_t index_ = 0;
  std::array<Entered, kWrapRoom> wraps_{};
  size_t wrapCount_ = 0;
};

}  // namespace tileproxy::http
