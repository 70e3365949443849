#pragma once
// Monitors as the window code sees them: each monitor's work area (the screen without
// panels) in physical pixels and its scale factor. Without a native window toolkit
// there is no monitor to report, and window fitting then leaves windows alone.

#include <cstdint>
#include <optional>
#include <vector>

namespace tallowby::platform {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  Rect work_area;
  double scale_factor = 1.0;
  bool primary = false;
};

class Display {
 public:
  virtual ~Display() = default;
  virtual std::vector<Monitor> monitors() const = 0;
};

// No native display: no monitors.
class HeadlessDisplay : public Display {
 public:
  std::vector<Monitor> monitors() const override { return {}; }
};

class FakeDisplay : public Display {
 public:
  std::vector<Monitor> list;
  std::vector<Monitor> monitors() const override { return list; }
};

// The monitor whose work area contains the point, if any.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, std::int32_t x,
                                  std::int32_t y);
// The primary monitor; the first one when none is marked primary.
std::optional<Monitor> primary_monitor(const std::vector<Monitor>& monitors);

}  // namespace tallowby::platform
