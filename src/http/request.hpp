// One request as the stages and handlers read it: the head the request reader
// parsed in place (views into the connection's buffer, valid while the request
// is served) and the decoded body. A request can also be built by hand (tests,
// tools): then it holds copies of what it is given.
#pragma once
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.hpp"

namespace tileproxy::http {

class Request {
 public:
  std::string_view method_string() const { return head.method; }
  std::string_view target() const { return head.target; }
  int version() const { return head.version; }  // 10 or 11
  const std::vector<FieldView>& fields() const { return head.fields; }
  // The first value of the named field (any letter case), "" when absent.
  std::string_view Get(std::string_view name) const { return head.Get(name); }

  // Building by hand: each call keeps a copy of its text.
  void method_string(std::string_view m) { head.method = keep(m); }
  void target(std::string_view t) { head.target = keep(t); }
  void version(int v) { head.version = v; }
  void insert(std::string_view name, std::string_view value) { head.fields.push_back({keep(name), keep(value)}); }

  RequestHead head;
  std::string body;
  // Where the head's bytes go when a body follows them (RequestHead::MoveTo):
  // the body is read into the buffer the head was parsed in.
  std::string keptHead;

 private:
  std::string_view keep(std::string_view s) { return owned_.emplace_back(s); }
  std::deque<std::string> owned_;
};

}  // namespace tileproxy::http
