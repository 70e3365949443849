#include "platform/display.hpp"

namespace tallowby::platform {

std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, std::int32_t x,
                                  std::int32_t y) {
  for (const auto& m : monitors) {
    const Rect& r = m.work_area;
    std::int64_t dx = std::int64_t{x} - r.x;
    std::int64_t dy = std::int64_t{y} - r.y;
    if (dx >= 0 && dy >= 0 && dx < std::int64_t{r.width} && dy < std::int64_t{r.height}) {
      return m;
    }
  }
  return std::nullopt;
}

std::optional<Monitor> primary_monitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) {
      return m;
    }
  }
  if (monitors.empty()) {
    return std::nullopt;
  }
  return monitors.front();
}

}  // namespace tallowby::platform
