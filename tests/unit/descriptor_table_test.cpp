// The descriptor table is sized once, up front: the kernel's FDSize for the
// process covers what was asked for (within the limit and the cap), and a
// request below the table's first size changes nothing.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <string>

#include "sys/descriptor_table.hpp"

namespace tileproxy::sys {
namespace {

uint64_t tableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("FDSize:", 0) == 0) return std::stoull(line.substr(7));
  return 0;
}

TEST(DescriptorTable, SizedForWhatIsAskedWithinTheLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1024) GTEST_SKIP() << "descriptor limit below 1024";
  uint64_t before = tableSize();
  ASSERT_GT(before, 0u) << "no FDSize in /proc/self/status";
  EXPECT_TRUE(ReserveDescriptorTable(10));
  EXPECT_EQ(tableSize(), before);
  uint64_t want = std::min<uint64_t>(limit.rlim_cur, 4000);
  EXPECT_TRUE(ReserveDescriptorTable(want));
  EXPECT_GE(tableSize(), want);
  // Beyond the cap, only the cap (the table never shrinks, so at least that).
  uint64_t capped = std::min<uint64_t>(limit.rlim_cur, kMaxReserved);
  EXPECT_TRUE(ReserveDescriptorTable(capped * 4 < limit.rlim_cur ? capped * 4 : limit.rlim_cur));
  EXPECT_GE(tableSize(), capped);
}

}  // namespace
}  // namespace tileproxy::sys
