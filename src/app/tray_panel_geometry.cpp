#include "app/tray_panel_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/display.hpp"

namespace tallowby::app {

namespace {

constexpr double kMargin = 8;
constexpr double kIconGap = 6;
constexpr double kMainWidth = 320;
constexpr double kSubWidth = 300;
constexpr double kBothCards = 620;
constexpr double kRadius = 8;

PanelScreenRect screen_rect(const platform::Rect& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

}  // namespace

PanelMonitor stand_in_panel_monitor() {
  const PanelScreenRect full{0, 0, 1920, 1080};
  return {full, full, 1};
}

std::vector<PanelMonitor> panel_monitors(const std::vector<platform::Monitor>& monitors) {
  std::vector<PanelMonitor> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    out.push_back({screen_rect(m.work_area), screen_rect(m.work_area), m.scale_factor});
  }
  return out;
}

std::optional<PanelMonitor> choose_panel_monitor(const std::vector<PanelMonitor>& monitors,
                                                 const PanelScreenRect& anchor) {
  if (monitors.empty()) return std::nullopt;
  const double cx = anchor.x + anchor.width / 2;
  const double cy = anchor.y + anchor.height / 2;
  for (const auto& m : monitors) {
    const auto& a = m.area;
    if (cx >= a.x && cx < a.x + a.width && cy >= a.y && cy < a.y + a.height) return m;
  }
  return monitors.front();
}

double usable_scale_factor(double factor) {
  return std::isfinite(factor) && factor > 0 ? factor : 1.0;
}

PanelGeometry compute_panel_geometry(const PanelMonitor& monitor, const PanelScreenRect& anchor) {
  const double s = usable_scale_factor(monitor.scale_factor);
  const auto& w = monitor.work_area;
  const double left = w.x / s;
  const double top = w.y / s;
  const double right = (w.x + w.width) / s;
  const double bottom = (w.y + w.height) / s;
  const double ax = anchor.x / s;
  const double ay = anchor.y / s;
  const double aw = anchor.width / s;
  const double ah = anchor.height / s;

  PanelGeometry g;
  g.scale_factor = s;
  const double k = std::min(std::max(right - left - 2 * kMargin, 1.0) / kBothCards, 1.0);
  g.main_width = kMainWidth * k;
  g.sub_width = kSubWidth * k;

  const double min_x = left + kMargin;
  const double max_x = std::max(min_x, right - kMargin - g.main_width);
  const double main_x = std::clamp(ax + aw / 2 - g.main_width / 2, min_x, max_x);

  double line = 0;
  if (ay + ah / 2 > (top + bottom) / 2) {
    g.edge = "bottom";
    line = std::min(bottom, ay - kIconGap);
  } else {
    g.edge = "top";
    line = std::max(top, ay + ah + kIconGap);
  }

  const double space_right = right - kMargin - (main_x + g.main_width);
  const double space_left = main_x - min_x;
  double anchor_x = 0;
  if (space_right >= g.sub_width || space_right >= space_left) {
    g.side = "right";
    anchor_x = std::min(main_x, right - kMargin - g.main_width - g.sub_width);
  } else {
    g.side = "left";
    anchor_x = std::max(main_x, min_x + g.sub_width);
  }
  g.bounds_top = top + kMargin - line;
  g.bounds_bottom = bottom - kMargin - line;
  g.anchor = {anchor_x, line, s};
  return g;
}

json::Value panel_placement_json(std::uint64_t seq, const PanelGeometry& g,
                                 const services::tray::PanelTexts& texts) {
  json::Value out = json::Value::object();
  out["seq"] = seq;
  // The page's stylesheet keys on this value; the panel's look is the same on every desktop.
  out["platform"] = "windows";
  out["scaleFactor"] = g.scale_factor;
  out["side"] = g.side;
  out["edge"] = g.edge;
  out["boundsTop"] = g.bounds_top;
  out["boundsBottom"] = g.bounds_bottom;
  out["mainWidth"] = g.main_width;
  out["subWidth"] = g.sub_width;
  out["gap"] = 0;
  out["radius"] = kRadius;
  out["layout"] = "joined";
  out["glass"] = "frosted";
  out["texts"] = services::tray::panel_texts_json(texts);
  return out;
}

shell::PanelRect panel_window_rect(const models::PanelLayout& layout,
                                   const shell::PanelAnchor& anchor) {
  return {anchor.x - layout.offset_x, anchor.line + layout.offset_y, layout.width, layout.height};
}

std::int32_t physical_pixels(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

shell::WindowGeometry panel_physical_bounds(const shell::PanelRect& rect, double scale) {
  const auto size = [&](double v) {
    return static_cast<std::uint32_t>(std::max<std::int32_t>(physical_pixels(v, scale), 0));
  };
  return {physical_pixels(rect.x, scale), physical_pixels(rect.y, scale), size(rect.width),
          size(rect.height), false};
}

std::optional<shell::WindowRegion> panel_region(const std::vector<models::CardRect>& cards,
                                                double scale) {
  const auto outline = models::cards_outline(cards);
  if (!outline) return std::nullopt;
  const std::int32_t corner = physical_pixels(2 * kRadius, scale);
  // The far edges include their last pixel.
  const auto past = [](std::int32_t v) {
    return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1;
  };
  return shell::WindowRegion{
      .left = physical_pixels(outline->x, scale),
      .top = physical_pixels(outline->y, scale),
      .right = past(physical_pixels(outline->x + outline->width, scale)),
      .bottom = past(physical_pixels(outline->y + outline->height, scale)),
      .corner_width = corner,
      .corner_height = corner};
}

}  // namespace tallowby::app
