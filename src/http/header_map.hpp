// Response header fields: canonical names ("Content-Type"), each with a list of
// values, kept in insertion order. Small and flat: a handful of fields per answer.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tileproxy::http {

// "content-type" -> "Content-Type": upper case at the start and after each hyphen.
// A name holding a character that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;  // canonical name, one value

  void Set(std::string_view name, std::string_view value);  // replaces all values
  void Add(std::string_view name, std::string_view value);  // appends a value
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  std::string_view Get(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string_view> Values(std::string_view name) const;
  void Clear() { entries_.clear(); }
  bool Empty() const { return entries_.empty(); }

  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace tileproxy::http
