// The process's descriptor table, grown once before serving: the kernel grows
// it by doubling as descriptors are taken, and in a process with several
// threads each growth waits for an RCU grace period (tens of milliseconds),
// during which every thread's open() and accept() waits as well. Left to grow
// under a burst of new clients, it would stall every request at 256, 512,
// 1,024, ... open descriptors.
#pragma once
#include <cstdint>

namespace tileproxy::sys {

// Makes room for `descriptors` descriptors (at most kMaxReserved) now; true
// when the table holds that many. Costs 8 bytes a slot, once.
bool ReserveDescriptorTable(uint64_t descriptors);
inline constexpr uint64_t kMaxReserved = 65536;

}  // namespace tileproxy::sys
