#pragma once
// Keeps a window inside the work area of its monitor (module `window_fit`): shrinks,
// grows and moves it, respecting its configured and minimum size and the scale factor.
// `plan_window_fit` is the whole decision as a pure function over what the window and
// its monitors report; `fit_window_to_monitor` runs it on a logical window. Callers: the
// start-up sequence, the page-load handler and the tray's "show main window" action.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/display.hpp"

namespace tallowby::shell {

class Window;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// A configured window (logical pixels).
struct WindowConfigEntry {
  std::string label;
  double width = 0;
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
};

// The application's configured windows: "main" 1100 x 650, minimum 1000 x 640.
std::span<const WindowConfigEntry> window_configs();

// What the window reports; an absent member is a query that failed.
struct FitQuery {
  std::string label;
  std::optional<bool> minimized;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<PhysicalSize> outer_size;
  std::optional<PhysicalSize> inner_size;
  std::optional<PhysicalPosition> outer_position;
  std::optional<double> scale_factor;
  std::optional<platform::Monitor> current_monitor;
  std::optional<platform::Monitor> primary_monitor;
};

// The requests that bring the window inside its work area.
struct FitPlan {
  PhysicalSize before_size;
  std::optional<PhysicalPosition> before_position;
  PhysicalSize target_size;
  std::optional<PhysicalPosition> target_position;
  std::optional<PhysicalSize> inner_size_request;  // only when the size changes
  std::optional<PhysicalPosition> position_request;
  platform::Rect work_area;
  double scale_factor = 1.0;
};

// None when the window is to be left as it is.
std::optional<FitPlan> plan_window_fit(const FitQuery& query,
                                       std::span<const WindowConfigEntry> configs);

struct FitRequests {
  std::function<Status(PhysicalSize)> set_inner_size;
  std::function<Status(PhysicalPosition)> set_outer_position;
};

// Sends the plan's requests in order (size, then position) and logs the outcome.
void apply_window_fit(const FitPlan& plan, const FitRequests& requests);

// The whole operation on a logical window. Its geometry is the outer size (windows
// are created without system decorations, so inner equals outer), its monitor the one
// under its centre, else the primary one. Never fails towards the caller.
void fit_window_to_monitor(Window& window, const platform::Display& display);

}  // namespace tallowby::shell
