/*
 * Keeps routes in registration order and tries them one by one, so the first whose method and
 * pattern fit wins, even over a later, more exact one. Add cuts a pattern into segments once;
 * match walks those against the path, for Find and, through it, for TrailingSlashMatch.
 */
#include "http/router.hpp"

namespace tileproxy::http {

const Route& Router::Add(std::string method, std::string pattern, std::string handlerName, Chain chain) {
  Compiled c;
  // The route lives on the heap because segments views its pattern text, which must not move when
  // routes_ grows.
  c.route = std::make_unique<Route>(Route{std::move(method), std::move(pattern), std::move(handlerName),
                                          std::move(chain)});
  std::string_view p = c.route->pattern;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // A closing slash leaves a last empty segment: "/a/" gives "a" and "", "/a" just "a", so the two
  // match different paths.
  while (true) {
    size_t slash = p.find('/');
    c.segments.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  c.catchAll = !c.segments.back().empty() && c.segments.back().front() == '*';
  routes_.push_back(std::move(c));
  return *routes_.back().route;
}

bool Router::match(const Compiled& c, std::string_view path, Params* params) {
  if (path.empty() || path.front() != '/') return false;
  size_t before = params ? params->size() : 0;
  std::string_view rest = path.substr(1);
  for (size_t i = 0; i < c.segments.size(); ++i) {
    std::string_view seg = c.segments[i];
    bool last = i + 1 == c.segments.size();
    if (last && c.catchAll) {
      // "*name" takes the rest of the path including its leading "/".
      // The byte before rest is always the "/" that ended the segment before.
      if (params) params->push_back({seg.substr(1), std::string_view(rest.data() - 1, rest.size() + 1)});
      return true;
    }
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!seg.empty() && seg.front() == ':') {
      if (part.empty()) break;
      if (params) params->push_back({seg.substr(1), part});
    } else if (part != seg) {
      break;
    }
    if (last) {
      if (slash == std::string_view::npos) return true;
      break;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Drops what this route captured before it failed, so the next one Find tries starts from the
  // same list.
  if (params) params->resize(before);
  return false;
}

const Route* Router::Find(std::string_view method, std::string_view path, Params* params) const {
  for (const auto& c : routes_)
    if (c.route->method == method && match(c, path, params)) return c.route.get();
  return nullptr;
}

bool Router::HasMethod(std::string_view method) const {
  for (const auto& c : routes_)
    if (c.route->method == method) return true;
  return false;
}

bool Router::TrailingSlashMatch(std::string_view method, std::string_view path) const {
  // For "/" the other form is empty, which match refuses. No params are asked for, as their values
  // would view this local string.
  std::string other;
  if (!path.empty() && path.back() == '/') other = path.substr(0, path.size() - 1);
  else other = std::string(path) + "/";
  return Find(method, other, nullptr) != nullptr;
}

}  // namespace tileproxy::http
