#include "static/range.hpp"

#include <algorithm>
#include <limits>

namespace tileproxy::http {
namespace {

bool isOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// Reads 1*DIGIT. A number too large for 64 bits saturates: every such
// position lies past the end of any representation we can hold.
bool readNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) v = std::numeric_limits<uint64_t>::max();
    else v = v * 10 + d;
  }
  out = v;
  return true;
}

RangeSet malformed() { return {RangeOutcome::Malformed, {}}; }

}  // namespace

RangeSet ParseRange(std::string_view header, uint64_t size) {
  RangeSet result;
  if (header.empty()) return result;

  size_t eq = header.find('=');
  if (eq == std::string_view::npos) return malformed();
  std::string_view unit = header.substr(0, eq);
  if (unit.empty() || !std::all_of(unit.begin(), unit.end(), isTokenChar)) return malformed();
  if (!equalsNoCase(unit, "bytes")) return result;  // a unit we don't serve: ignore the field

  bool satisfiable = false;  // some range would select bytes of a non-empty representation
  bool any = false;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = trimOWS(rest.substr(0, comma));
    if (!item.empty()) {
      any = true;
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return malformed();
      std::string_view first = item.substr(0, dash), last = item.substr(dash + 1);
      if (first.empty()) {
        // A suffix range: the final N bytes.
        uint64_t n;
        if (!readNumber(last, n)) return malformed();
        if (n > 0) {
          satisfiable = true;
          if (size > 0) {
            n = std::min(n, size);
            result.ranges.push_back({size - n, n});
          }
        }
      } else {
        uint64_t a, b = 0;
        if (!readNumber(first, a)) return malformed();
        bool open = last.empty();
        if (!open && !readNumber(last, b)) return malformed();
        if (!open && b < a) return malformed();
        if (a < size) {
          satisfiable = true;
          uint64_t end = open ? size - 1 : std::min(b, size - 1);
          result.ranges.push_back({a, end - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return malformed();
  if (!satisfiable) return {RangeOutcome::NoOverlap, {}};
  // An empty representation has no bytes to cut a satisfiable suffix from.
  result.outcome = result.ranges.empty() ? RangeOutcome::Whole : RangeOutcome::Ranges;
  return result;
}

bool ServeWhole(const std::vector<ByteRange>& ranges, uint64_t size) {
  uint64_t total = 0;  // never above size, so the sum can't wrap
  for (const auto& r : ranges) {
    if (r.length > size - total) return true;
    total += r.length;
  }
  return false;
}

}  // namespace tileproxy::http
