// Routes per method. A pattern is made of "/"-separated segments: static text,
// ":name" (one non-empty segment) or, last, "*name" (the rest of the path with
// its leading "/"). Matching is exact: no case folding, no slash collapsing.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace tileproxy::http {

struct Route {
  std::string method;
  std::string pattern;
  std::string handlerName;
  Chain chain;  // the stages at registration time, then the handler
};

class Router {
 public:
  // Registers a route; the route keeps its own pattern text (params point into it).
  const Route& Add(std::string method, std::string pattern, std::string handlerName, Chain chain);

  // The route of method that matches path, filling params; nullptr when none.
  const Route* Find(std::string_view method, std::string_view path, Params* params) const;

  bool HasMethod(std::string_view method) const;

  // True when path with one trailing "/" added or taken away matches a route of method.
  bool TrailingSlashMatch(std::string_view method, std::string_view path) const;

 private:
  struct Compiled {
    std::unique_ptr<Route> route;
    std::vector<std::string_view> segments;  // into route->pattern, without the leading "/"
    bool catchAll = false;
  };
  static bool match(const Compiled& c, std::string_view path, Params* params);

  std::vector<Compiled> routes_;
};

}  // namespace tileproxy::http
