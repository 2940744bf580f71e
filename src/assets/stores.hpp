// The error value of the embedded-file stores: the asked-for item is not there.
#pragma once
#include <string_view>

namespace tileproxy::stores {

inline constexpr std::string_view ErrNotFound = "item not found";

}  // namespace tileproxy::stores
