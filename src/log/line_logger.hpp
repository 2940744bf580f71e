// A line logger: each call writes one whole line on a file descriptor, headed by
// the local date and time ("2020/05/04 07:03:09 "), in a single write under the
// descriptor's console lock, so lines from different threads never interleave.
#pragma once
#include <string_view>

namespace tileproxy::logging {

class LineLogger {
 public:
  explicit LineLogger(int fd) : fd_(fd) {}

  // Writes the line for text; a line feed is added unless text ends with one.
  // Returns 0, or the errno of the failed write.
  int Output(std::string_view text) const;

 private:
  int fd_;
};

}  // namespace tileproxy::logging
