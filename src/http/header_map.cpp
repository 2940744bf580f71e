#include "http/header_map.hpp"

#include <algorithm>
#include <array>

namespace tileproxy::http {
namespace {

// The token characters of RFC 9110, as a table: names are checked on every
// field a handler sets.
constexpr auto kToken = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();


// Compares a name against a stored canonical name without building a string.
bool sameName(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(stored[i]);
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    if ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z') return false;
  }
  return true;
}

// For each byte, what it becomes at the start of a word of a name (after "-"
// or at the start) and inside one; 0 for a byte that is no token character.
struct CaseTables {
  std::array<char, 256> first{}, rest{};
};
constexpr CaseTables kCase = [] {
  CaseTables t;
  for (int c = 0; c < 256; ++c) {
    if (!kToken[c]) continue;
    t.first[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    t.rest[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}();

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // Built in place: a name that is no token is returned as it came.
  std::string out(name.size(), '\0');
  bool first = true;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    char m = first ? kCase.first[c] : kCase.rest[c];
    if (m == 0) return std::string(name);
    out[i] = m;
    first = m == '-';
  }
  return out;
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  if (!entries_.empty()) Del(name);
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  if (entries_.capacity() == 0) entries_.reserve(8);  // an answer's usual fields, in one allocation
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return sameName(e.first, name); });
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return sameName(e.first, name); });
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const auto& e : entries_)
    if (sameName(e.first, name)) return e.second;
  return {};
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    if (sameName(e.first, name)) out.push_back(e.second);
  return out;
}

}  // namespace tileproxy::http
