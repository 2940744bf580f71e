#include "ceiling/ceiling.hpp"

#include "ceiling/keeper.hpp"
#include "metrics/counters.hpp"

namespace tileproxy::ceiling {
namespace {

Keeper* keeper = nullptr;  // made before serving, never destroyed: its thread runs until the process ends

}  // namespace

namespace detail {
bool enabled = false;
}  // namespace detail

void Stored(int source, int64_t x, int64_t y, int64_t z, uint64_t size) {
  if (!keeper || source < 0 || z < 0 || z > kMaxZoom) return;
  keeper->Stored({static_cast<uint8_t>(source), static_cast<uint8_t>(z), x, y}, size);
}

void Start(uint64_t ceiling, std::vector<std::string> sources) {
  Keeper::Options o;
  o.ceiling = ceiling;
  o.sources = std::move(sources);
  keeper = new Keeper(std::move(o));
  metrics::SetStoreCeiling(ceiling);
  detail::enabled = true;
  keeper->Start();
}

}  // namespace tileproxy::ceiling
