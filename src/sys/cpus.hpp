// How many CPUs this process may really use: the CPUs of its affinity mask
// (taskset, systemd CPUAffinity=), capped by a cgroup CPU quota (containers,
// systemd CPUQuota=), rounded up; never less than 1.
#pragma once
#include <optional>
#include <string_view>

namespace tileproxy::sys {

unsigned UsableCPUs();

// The CPUs a cgroup quota allows, rounded up: "max 100000" gives nothing,
// "150000 100000" gives 2. From the text of a cgroup v2 cpu.max file.
std::optional<unsigned> QuotaCPUs(std::string_view cpuMax);

}  // namespace tileproxy::sys
