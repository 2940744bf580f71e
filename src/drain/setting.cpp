#include "drain/setting.hpp"

#include "settings/env_number.hpp"

namespace tileproxy::drain {

std::optional<std::string> LoadDrainTimeout(uint64_t& seconds) {
  return settings::ReadWholeNumber(kDrainTimeoutEnv, 1, kMaxDrainSeconds, "seconds", seconds);
}

}  // namespace tileproxy::drain
