// libFuzzer target: the "Range" header parser and the whole-answer rule. The
// first byte is the representation's size, or when 128 or more says that the
// next eight bytes hold it; the rest is the field value. Every parsed range must
// lie inside the representation, and ServeWhole must agree with a plain check
// of the total against the size (overlapping ranges within it are served as asked).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "static/range.hpp"

using namespace tileproxy::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool moreThanTheSize(const std::vector<ByteRange>& ranges, uint64_t size) {
  unsigned __int128 total = 0;  // wide enough that no sum of 64-bit lengths wraps
  for (const ByteRange& r : ranges) total += r.length;
  return total > size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint64_t length = data[0];
  ++data, --size;
  if (length >= 128 && size >= 8) {
    std::memcpy(&length, data, 8);
    data += 8, size -= 8;
  }
  std::string_view header(reinterpret_cast<const char*>(data), size);

  RangeSet set = ParseRange(header, length);
  if (set.outcome != RangeOutcome::Ranges) {
    check(set.ranges.empty());
    return 0;
  }
  check(!set.ranges.empty());
  for (const ByteRange& r : set.ranges) {
    check(r.length > 0);
    check(r.start < length);
    check(r.length <= length - r.start);
  }
  check(ServeWhole(set.ranges, length) == moreThanTheSize(set.ranges, length));
  return 0;
}
