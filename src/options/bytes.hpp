// A count of bytes.
#pragma once
#include <cstdint>

namespace tileproxy::options {

using Bytes = uint64_t;

}  // namespace tileproxy::options
