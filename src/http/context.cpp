#include "http/context.hpp"

#include "http/url_codec.hpp"

namespace tileproxy::http {

Context::Context(const Request& request, std::string_view path, std::string_view rawQuery, std::string_view host,
                 std::string_view peerAddress, IoExecutor executor)
    : request_(request), path_(path), rawQuery_(rawQuery), host_(host), peer_(peerAddress), executor_(std::move(executor)) {}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& p : params_)
    if (p.name == name) return p.value;
  return {};
}

std::string Context::Query(std::string_view key) const {
  auto v = QueryValue(rawQuery_, key);
  return v ? std::move(*v) : std::string();
}

void Context::Header(std::string_view name, std::string_view value) {
  if (value.empty()) response_.header.Del(name);
  else response_.header.Set(name, value);
}

void Context::Error(std::string text, std::optional<std::string> meta) {
  response_.errors.push_back({std::move(text), std::move(meta)});
}

// Not a coroutine of its own: the chain runs in goOn's frame, one frame less
// per request.
awaitable<void> Context::Run(const Chain& chain) {
  chain_ = &chain;
  index_ = static_cast<size_t>(-1);
  wrapCount_ = 0;
  return Next();
}

bool Context::RunPlain(const Chain& chain) {
  chain_ = &chain;
  index_ = 0;
  wrapCount_ = 0;
  try {
    if (runUntilWait()) return false;
  } catch (...) {
    catchIn(0);
  }
  leaveWraps(0);
  return true;
}

awaitable<void> Context::Resume() { return goOn(0, &(*chain_)[index_]); }

awaitable<void> Context::Next() {
  // The wraps entered below this mark belong to the runs around this one.
  const size_t base = wrapCount_;
  ++index_;
  return goOn(base, nullptr);
}

awaitable<void> Context::goOn(size_t base, const Stage* waiting) {
  try {
    const Stage* stage = waiting ? waiting : runUntilWait();
    while (stage) {
      co_await wait(*stage);
      ++index_;
      stage = runUntilWait();
    }
  } catch (...) {
    catchIn(base);
  }
  leaveWraps(base);
}

const Stage* Context::runUntilWait() {
  while (index_ < chain_->size()) {
    const Stage& stage = (*chain_)[index_];
    switch (stage.kind()) {
      case Stage::Kind::Plain:
        stage.CallPlain(*this);
        break;
      case Stage::Kind::Wrap:
        if (wrapCount_ == kWrapRoom) return &stage;
        {
          uint64_t word = stage.Enter(*this);
          wraps_[wrapCount_++] = {&stage, word};
        }
        break;
      case Stage::Kind::PlainFirst:
        if (!stage.TryPlain(*this)) return &stage;
        break;
      case Stage::Kind::Async:
        return &stage;
    }
    ++index_;
  }
  return nullptr;
}

awaitable<void> Context::wait(const Stage& stage) {
  if (stage.kind() == Stage::Kind::Wrap) return aroundRest(stage);
  return stage(*this);
}

awaitable<void> Context::aroundRest(const Stage& stage) {
  uint64_t word = stage.Enter(*this);
  try {
    co_await Next();
  } catch (...) {
    if (!stage.Catches()) throw;
    stage.Caught(*this);
    Abort();
    co_return;
  }
  stage.Leave(*this, word);
}

// Inside a catch handler: the innermost wrap of this run that catches handles
// the exception; the wraps inside it are dropped unleft. With none, it goes on.
void Context::catchIn(size_t base) {
  size_t k = wrapCount_;
  while (k > base && !wraps_[k - 1].stage->Catches()) --k;
  if (k == base) {
    wrapCount_ = base;
    throw;
  }
  wrapCount_ = k - 1;
  wraps_[k - 1].stage->Caught(*this);
  Abort();
}

// The wraps of this run leave, innermost first. A leave that throws is
// handled as a throw of the rest would be, by a wrap around it.
void Context::leaveWraps(size_t base) {
  for (;;) {
    try {
      while (wrapCount_ > base) {
        Entered e = wraps_[--wrapCount_];
        e.stage->Leave(*this, e.word);
      }
      return;
    } catch (...) {
      catchIn(base);
    }
  }
}

}  // namespace tileproxy::http
