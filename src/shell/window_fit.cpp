/*
 * Decides whether a window must be resized or moved to fit its monitor's work area, and sends the
 * requests. `fit_window_to_monitor` gathers the window's geometry and monitors into a query,
 * `plan_window_fit` works out each axis on its own through `fit_axis`, and `apply_window_fit`
 * carries out the resulting plan. No plan means nothing is sent.
 */
#include "shell/window_fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {

namespace {

constexpr const char* kWindowFitLog = "tallowby_lib::window_fit";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

const WindowConfigEntry kConfigs[] = {
    {"main", 1100, 650, 1000, 640},
};

// Converts logical to physical pixels, held to the 32-bit range: 650 at scale 1.25 is 812.5 and
// becomes 813.
std::uint32_t to_physical(double logical, double scale) {
  double v = std::round(logical * scale);  // halves away from zero
  // Written as a negation so that NaN lands here as well as zero and negative values; converting
  // NaN to an integer is undefined.
  if (!(v > 0)) {
    return 0;
  }
  if (v >= static_cast<double>(kU32Max)) {
    return kU32Max;
  }
  return static_cast<std::uint32_t>(v);
}

// Caps at the 32-bit limits, where a plain cast would change the coordinate to an unrelated one.
std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The outer length wanted on one axis, and the largest origin at which a window of that length
// still ends inside the work area.
struct Axis {
  std::uint32_t target;
  std::int32_t far;
};

// Example for the main height at scale 1.5, no frame, work area from 0 to 1040: configured is 975
// and minimum 960. A current 700 is too small and becomes 975, with `far` at 65. A current 1200 is
// cut to 1040, with `far` at 0.
Axis fit_axis(std::uint32_t current, std::uint32_t frame, double configured_logical,
              std::optional<double> min_logical, double scale, std::int32_t origin,
              std::uint32_t extent) {
  std::uint32_t configured = to_physical(configured_logical, scale);
  std::uint32_t minimum = to_physical(min_logical.value_or(0), scale);
  // Added in 64 bits so that a large frame cannot wrap the sum before it is capped.
  std::uint64_t with_frame = std::uint64_t{configured} + frame;
  std::uint32_t fallback =
      std::max(static_cast<std::uint32_t>(std::min<std::uint64_t>(with_frame, kU32Max)), minimum);
  std::uint32_t target = current >= std::min(minimum, extent) ? current : fallback;
  // With the target no longer than the extent, `far` is never below `origin`, which the later
  // `std::clamp` calls require.
  target = std::min(target, extent);
  return {target, saturate_i32(std::int64_t{origin} + (std::int64_t{extent} - target))};
}

std::string show(const std::optional<PhysicalPosition>& p, PhysicalSize s) {
  std::string pos = p ? fmt::format("Some(({}, {}))", p->x, p->y) : "None";
  return fmt::format("{{ position: {}, size: ({}, {}) }}", pos, s.width, s.height);
}

std::string show(const platform::Rect& r) {
  return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
}

}  // namespace

std::span<const WindowConfigEntry> window_configs() { return kConfigs; }

std::optional<FitPlan> plan_window_fit(const FitQuery& q,
                                       std::span<const WindowConfigEntry> configs) {
  // A state that could not be read counts as not set, so a failed query does not stop the fit,
  // whereas a missing size below does.
  if (q.minimized.value_or(false) || q.maximized.value_or(false) || q.fullscreen.value_or(false)) {
    return std::nullopt;
  }
  if (!q.outer_size || !q.inner_size) {
    return std::nullopt;
  }
  const std::optional<platform::Monitor>& monitor =
      q.current_monitor ? q.current_monitor : q.primary_monitor;
  if (!monitor) {
    return std::nullopt;
  }
  auto cfg = std::find_if(configs.begin(), configs.end(),
                          [&](const WindowConfigEntry& c) { return c.label == q.label; });
  if (cfg == configs.end()) {
    return std::nullopt;
  }
  double scale = q.scale_factor.value_or(monitor->scale_factor);
  const platform::Rect& wa = monitor->work_area;
  if (wa.width == 0 || wa.height == 0) {
    return std::nullopt;
  }
  PhysicalSize outer = *q.outer_size;
  // The sizes are unsigned, so an inner size larger than the outer one must give 0 here instead of
  // wrapping.
  std::uint32_t frame_w = outer.width > q.inner_size->width ? outer.width - q.inner_size->width : 0;
  std::uint32_t frame_h =
      outer.height > q.inner_size->height ? outer.height - q.inner_size->height : 0;

  Axis h = fit_axis(outer.height, frame_h, cfg->height, cfg->min_height, scale, wa.y, wa.height);
  Axis w = fit_axis(outer.width, frame_w, cfg->width, cfg->min_width, scale, wa.x, wa.width);

  FitPlan plan;
  plan.before_size = outer;
  plan.before_position = q.outer_position;
  plan.target_size = {w.target, h.target};
  plan.work_area = wa;
  plan.scale_factor = scale;
  if (q.outer_position) {
    // With a work area from 0 to 1920 and a target width of 1100, `far` is 820: x = 1500 moves to
    // 820 and x = -50 moves to 0.
    plan.target_position = PhysicalPosition{std::clamp(q.outer_position->x, wa.x, w.far),
                                            std::clamp(q.outer_position->y, wa.y, h.far)};
  }
  bool size_changed = plan.target_size != outer;
  // Two absent positions compare equal, so a window of fitting size and unknown position gets no
  // plan.
  if (!size_changed && plan.target_position == q.outer_position) {
    return std::nullopt;
  }
  if (size_changed) {
    // Targets are outer sizes but the request is for the inner one, so the frame comes off again;
    // the floor of 1 avoids asking for an empty window.
    plan.inner_size_request =
        PhysicalSize{std::max<std::uint32_t>(w.target > frame_w ? w.target - frame_w : 0, 1),
                     std::max<std::uint32_t>(h.target > frame_h ? h.target - frame_h : 0, 1)};
  }
  // Set whenever the position is known, so a plan that only resizes repeats the position too.
  plan.position_request = plan.target_position;
  return plan;
}

void apply_window_fit(const FitPlan& plan, const FitRequests& requests) {
  if (plan.inner_size_request) {
    if (auto st = requests.set_inner_size(*plan.inner_size_request); !st) {
      TLOG_WARN(kWindowFitLog, "修正主窗口尺寸失败: {}", st.error().display());
      // The position was worked out for the new size, so it is not sent once resizing has failed.
      return;
    }
  }
  if (plan.position_request) {
    if (auto st = requests.set_outer_position(*plan.position_request); !st) {
      TLOG_WARN(kWindowFitLog, "修正主窗口位置失败: {}", st.error().display());
      return;
    }
  }
  TLOG_INFO(kWindowFitLog, "已请求修正主窗口: {} -> {} (工作区 {}, 缩放 {})",
            show(plan.before_position, plan.before_size),
            show(plan.target_position, plan.target_size), show(plan.work_area), plan.scale_factor);
}

void fit_window_to_monitor(Window& window, const platform::Display& display) {
  WindowGeometry g = window.geometry();
  auto monitors = display.monitors();
  // The scale factor stays unset, so the plan uses that of the chosen monitor.
  FitQuery q;
  q.label = window.label();
  q.minimized = window.is_minimized();
  q.maximized = g.maximized;
  q.fullscreen = false;
  q.outer_size = PhysicalSize{g.width, g.height};
  q.inner_size = q.outer_size;
  q.outer_position = PhysicalPosition{g.x, g.y};
  // The centre is summed in 64 bits, since x plus half the width can pass the 32-bit range.
  q.current_monitor = platform::monitor_at(monitors, saturate_i32(std::int64_t{g.x} + g.width / 2),
                                           saturate_i32(std::int64_t{g.y} + g.height / 2));
  q.primary_monitor = platform::primary_monitor(monitors);
  auto plan = plan_window_fit(q, window_configs());
  if (!plan) {
    return;
  }
  // Each request reads the geometry again and replaces only its own two fields, so the move keeps
  // the size that was set just before it.
  FitRequests requests{[&](PhysicalSize s) {
                         WindowGeometry now = window.geometry();
                         now.width = s.width;
                         now.height = s.height;
                         return window.set_geometry(now);
                       },
                       [&](PhysicalPosition p) {
                         WindowGeometry now = window.geometry();
                         now.x = p.x;
                         now.y = p.y;
                         return window.set_geometry(now);
                       }};
  apply_window_fit(*plan, requests);
}

}  // namespace tallowby::shell
