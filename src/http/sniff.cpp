/*
 * Tells PNG data by its eight-byte signature; everything else is application/octet-stream.
 */
#include "http/sniff.hpp"

namespace tileproxy::http {

std::string_view DetectContentType(std::string_view data) {
  if (data.size() >= 8 && data.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  return "application/octet-stream";
}

}  // namespace tileproxy::http
