// The "Range" request header for byte ranges: parsing a byte-ranges-specifier
// against a representation of a known size into absolute ranges, and the rule
// for when a satisfiable set is better answered with the whole representation.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace tileproxy::http {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;  // never 0 in a parsed set
  uint64_t Last() const { return start + length - 1; }
  bool operator==(const ByteRange&) const = default;
};

enum class RangeOutcome {
  Whole,       // no usable range (absent, another unit, nothing to cut): send everything
  Ranges,      // `ranges` holds the satisfiable ranges, in request order
  Malformed,   // not a valid byte-ranges-specifier
  NoOverlap,   // valid, but no range touches the representation
};

struct RangeSet {
  RangeOutcome outcome = RangeOutcome::Whole;
  std::vector<ByteRange> ranges;
};

// Parses header (the field value, "" when absent) against size. Range units
// other than "bytes" are ignored, as a recipient must; positions past the end
// are clipped; a set whose ranges all lie past the end is NoOverlap.
RangeSet ParseRange(std::string_view header, uint64_t size);

// True when the ranges add up to more than size: such a set costs more than
// the representation itself and is answered whole. Overlapping ranges within
// that bound are served as asked.
bool ServeWhole(const std::vector<ByteRange>& ranges, uint64_t size);

}  // namespace tileproxy::http
