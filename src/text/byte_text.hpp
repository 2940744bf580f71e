// A byte count for people, as the companion tools show it: "512 B",
// "19.6 KiB", "2.3 MiB" (one decimal, units of 1024). Exact counts go where
// a program reads them (-json).
#pragma once
#include <cstdint>
#include <string>

namespace tileproxy::text {

std::string ByteText(uint64_t bytes);

}  // namespace tileproxy::text
