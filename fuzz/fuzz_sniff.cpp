// libFuzzer target: content sniffing. Any bytes give a media type from the
// sniffer's own table, decided by the first 512 bytes alone.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/sniff.hpp"

using namespace tileproxy::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string_view type = DetectContentType(body);
  if (type.empty() || type.find('/') == std::string_view::npos) std::abort();
  if (size > kSniffLength && DetectContentType(body.substr(0, kSniffLength)) != type) std::abort();
  return 0;
}
