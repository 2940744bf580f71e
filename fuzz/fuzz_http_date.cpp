// libFuzzer target: the HTTP date reader and writer. The first eight bytes are
// the clock ("now", for two-digit years) and a time to format; the rest is the
// text to read. A date that is read must format and read back to the same
// second, and so must every formatted time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "static/http_date.hpp"

using namespace tileproxy::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(int64_t t) {
  std::string text = FormatHTTPDate(t);
  if (text.empty()) return;  // outside the years 0000 to 9999
  check(text.size() == kHTTPDateLength);
  auto back = ParseHTTPDate(text, 0);
  check(back && *back == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t now;
  std::memcpy(&now, data, 8);
  std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  roundTrip(now);
  if (auto t = ParseHTTPDate(text, now)) roundTrip(*t);
  return 0;
}
