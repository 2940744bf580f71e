#include "sys/descriptor_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace tileproxy::sys {

bool ReserveDescriptorTable(uint64_t descriptors) {
  uint64_t want = std::min(descriptors, kMaxReserved);
  if (want <= 64) return true;  // the table's first size
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return false;
  // A copy at the highest slot wanted makes the kernel size the table for it.
  int high = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(want - 1));
  ::close(probe);
  if (high < 0) return false;
  ::close(high);
  return true;
}

}  // namespace tileproxy::sys
