// Response header fields: canonical names ("Content-Type"), each with one value,
// kept in insertion order. Small and flat: a handful of fields per answer.
// A map's field strings are recycled through a small per-thread pool when it
// goes away, so an answer of the usual fields allocates nothing.
#pragma once
#include <cstddef>
#include <span>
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

  HeaderMap() = default;
  HeaderMap(const HeaderMap& other);
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&& other) noexcept;
  HeaderMap& operator=(HeaderMap&& other) noexcept;
  ~HeaderMap();

  void Set(std::string_view name, std::string_view value);  // replaces all values
  // Set for a name known to be canonical already (a precomputed constant).
  void SetCanonical(std::string_view canonicalName, std::string_view value);
  void Add(std::string_view name, std::string_view value);  // appends a value
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  std::string_view Get(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string_view> Values(std::string_view name) const;
  void Clear() { size_ = 0; }
  bool Empty() const { return size_ == 0; }

  std::span<const Entry> Entries() const { return {slots_.data(), size_}; }

 private:
  // The next free slot: a spare one when there is one, else one more.
  Entry& nextSlot() { return size_ < slots_.size() ? slots_[size_++] : growSlot(); }
  Entry& growSlot();
  void release();

  // [0, size_) are the fields; the slots past them are spare, kept only for
  // their strings' capacity. Every slot's name is a canonical form.
  std::vector<Entry> slots_;
  size_t size_ = 0;
  bool large_ = false;  // a string grew past what the pool keeps
};

}  // namespace tileproxy::http
