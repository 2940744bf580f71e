/*
 * Builds the stage chains at registration and turns each parsed request into an answer: the
 * matching route's chain, a redirect to the path's other slash form, or the not-found chain.
 * DispatchNow runs a chain as far as it goes without waiting; when it has to wait, the returned
 * value tells DispatchRest which ending to apply after resuming. Dispatching reads routes and
 * chains without a lock here, so registration belongs before serving.
 */
#include "http/server.hpp"

#include <cstdio>
#include <string>

#include "http/connection_table.hpp"
#include "http/mode.hpp"
#include "http/url_codec.hpp"

namespace tileproxy::http {
namespace {

// One pass over the input, so the "&" of an inserted entity is not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<Server> Server::New() { return std::unique_ptr<Server>(new Server()); }

// Defined here, where ConnectionTable is complete, because unique_ptr needs the full type to
// delete it.
Server::~Server() = default;

uint64_t Server::OpenConnections() const {
  const ConnectionTable* table = liveTable_.load(std::memory_order_acquire);
  return table ? table->Open() : 0;
}

void Server::Use(Stage stage) {
  stages_.push_back(std::move(stage));
  unmatched_ = stages_;
}

void Server::Handle(std::string method, std::string pattern, Stage handler, std::string handlerName) {
  // A copy, so a later Use does not reach this route. With two stages the handler comes third and
  // the debug line says 3 handlers.
  Chain chain = stages_;
  chain.push_back(std::move(handler));
  const Route& r = router_.Add(std::move(method), std::move(pattern), std::move(handlerName), std::move(chain));
  if (IsDebugging()) {
    char line[512];
    std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)", r.method.c_str(), r.pattern.c_str(),
                  r.handlerName.c_str(), r.chain.size());
    DebugPrint(line);
  }
}

awaitable<void> Server::Dispatch(Context& ctx) const {
  Dispatched where = DispatchNow(ctx);
  if (where != Dispatched::Answered) co_await DispatchRest(ctx, where);
}

Server::Dispatched Server::DispatchNow(Context& ctx) const {
  if (const Route* route = router_.Find(ctx.Method(), ctx.Path(), &ctx.MutableParams())) {
    ctx.SetRoutePattern(route->pattern);
    if (!ctx.RunPlain(route->chain)) return Dispatched::RouteWaits;
    ctx.WriteHeaderNow();
    return Dispatched::Answered;
  }
  // "/" is left out, as its other slash form would be "//".
  if (router_.HasMethod(ctx.Method()) && ctx.Path() != "/" &&
      router_.TrailingSlashMatch(ctx.Method(), ctx.Path())) {
    redirectTrailingSlash(ctx);
    return Dispatched::Answered;
  }
  // Set before the stages run, so that they can see or replace the 404; finishNotFound writes the
  // default text only if it still stands.
  ctx.Status(404);
  if (!ctx.RunPlain(unmatched_)) return Dispatched::NotFoundWaits;
  finishNotFound(ctx);
  return Dispatched::Answered;
}

awaitable<void> Server::DispatchRest(Context& ctx, Dispatched where) const {
  co_await ctx.Resume();
  if (where == Dispatched::RouteWaits) ctx.WriteHeaderNow();
  else finishNotFound(ctx);
}

void Server::finishNotFound(Context& ctx) const {
  if (ctx.Written()) return;
  if (ctx.StatusCode() == 404) {
    ctx.Header("Content-Type", "text/plain");
    ctx.Write("404 page not found");  // a buffered write cannot fail
    return;
  }
  ctx.WriteHeaderNow();
}

void Server::redirectTrailingSlash(Context& ctx) const {
  std::string_view p = ctx.Path();
  std::string path = p.size() > 1 && p.back() == '/' ? std::string(p.substr(0, p.size() - 1)) : std::string(p) + "/";

  // The prefix comes from the client and is already a piece of a URL path:
  // what may not stand in a path is escaped, and a leading "/" is forced, so
  // that it can never turn the Location into another scheme or host.
  std::string prefix;
  if (std::string_view fwd = ctx.GetHeader("X-Forwarded-Prefix"); !fwd.empty()) {
    std::string clean = CleanPath(fwd);
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (clean != ".") {
      prefix = EscapeForwardedPrefix(clean);
      if (prefix.front() != '/') prefix.insert(0, "/");
      prefix += "/";
    }
  }
  std::string newPath = prefix + path;

  // 307 makes the client repeat the method and body, where a 301 may turn a POST into a GET.
  int code = ctx.Method() == "GET" ? 301 : 307;
  // The prefix is escaped already; a second pass would turn its "%" into "%25".
  std::string escaped = prefix + EscapePath(path);
  std::string target = escaped;
  if (!ctx.RawQuery().empty()) target += "?" + std::string(ctx.RawQuery());
  DebugPrint("redirecting request " + std::to_string(code) + ": " + newPath + " --> " + target);

  // The Location carries the target with its path cleaned, a trailing "/" kept.
  std::string cleaned = CleanPath(escaped);
  // CleanPath drops a trailing slash except for the root: prefix "/api/" and path "/tiles/" join
  // as "/api//tiles/", become "/api/tiles", and get the slash back here.
  if (path.back() == '/' && cleaned != "/") cleaned += "/";
  // Added after cleaning, so that ".." or "//" inside the query stays as sent.
  if (!ctx.RawQuery().empty()) cleaned += "?" + std::string(ctx.RawQuery());

  ctx.Header("Location", cleaned);
  ctx.Header("Content-Type", "text/html; charset=utf-8");
  ctx.Status(code);
  if (ctx.Method() == "GET")
    ctx.Write("<a href=\"" + htmlEscape(cleaned) + "\">Moved Permanently</a>.\n\n");
  else
    ctx.WriteHeaderNow();
}

}  // namespace tileproxy::http
