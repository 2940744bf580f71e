#include "http/context.hpp"

#include "http/url_codec.hpp"

namespace tileproxy::http {

Context::Context(const Request& request, std::string path, std::string rawQuery, std::string host,
                 std::string peerAddress, IoExecutor executor)
    : request_(request),
      path_(std::move(path)),
      rawQuery_(std::move(rawQuery)),
      host_(std::move(host)),
      peer_(std::move(peerAddress)),
      executor_(std::move(executor)) {}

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

// Not a coroutine of its own: the chain runs in Next's frame, one frame less
// per request.
awaitable<void> Context::Run(const Chain& chain) {
  chain_ = &chain;
  index_ = static_cast<size_t>(-1);
  return Next();
}

awaitable<void> Context::Next() {
  ++index_;
  while (index_ < chain_->size()) {
    const Stage& stage = (*chain_)[index_];
    if (stage.IsPlain()) stage.CallPlain(*this);
    else co_await stage(*this);
    ++index_;
  }
}

}  // namespace tileproxy::http
