#pragma once
// The quick panel's arithmetic: which monitor it opens on, where its cards may go next to the
// anchor (the tray icon's rectangle, or 1 × 1 at the cursor), and the window's bounds and
// rounded region from the page's layout report. Pure functions; the panel module applies them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/tray_layout.hpp"
#include "services/tray/panel_texts.hpp"
#include "shell/application.hpp"
#include "shell/tray_panel_placement.hpp"

namespace tallowby::platform {
struct Monitor;
}

namespace tallowby::app {

// Rectangles of monitors and anchors are in physical screen pixels.
using PanelScreenRect = shell::PanelRect;

struct PanelMonitor {
  PanelScreenRect area;       // the whole monitor
  PanelScreenRect work_area;  // without task bars
  double scale_factor = 1;
};

// Without a native display layer: one 1920 × 1080 monitor at scale 1.
PanelMonitor stand_in_panel_monitor();

// The display layer's monitors; it reports work areas only, which stand for the whole area too.
std::vector<PanelMonitor> panel_monitors(const std::vector<platform::Monitor>& monitors);

// The first monitor whose area holds the anchor's centre (right and bottom edges excluded),
// else the first one; none for an empty list.
std::optional<PanelMonitor> choose_panel_monitor(const std::vector<PanelMonitor>& monitors,
                                                 const PanelScreenRect& anchor);

// The factor lengths are divided by: 1 in place of 0, a negative or a non-finite one.
double usable_scale_factor(double factor);

struct PanelGeometry {
  double scale_factor = 1;
  std::string side;  // "right" or "left"
  std::string edge;  // "bottom" or "top"
  double bounds_top = 0;
  double bounds_bottom = 0;
  double main_width = 0;
  double sub_width = 0;
  shell::PanelAnchor anchor;  // main card's left edge, anchor line, scale
};

// Everything in logical pixels (physical ÷ the monitor's usable scale factor).
PanelGeometry compute_panel_geometry(const PanelMonitor& monitor, const PanelScreenRect& anchor);

// The payload of "tray-panel-show".
json::Value panel_placement_json(std::uint64_t seq, const PanelGeometry& geometry,
                                 const services::tray::PanelTexts& texts);

// The window rectangle a layout report asks for, in logical screen pixels.
shell::PanelRect panel_window_rect(const models::PanelLayout& layout,
                                   const shell::PanelAnchor& anchor);

// Rounded to whole physical pixels, saturated to 32 bits (not-a-number gives 0).
std::int32_t physical_pixels(double logical, double scale);

// The window's bounds in physical pixels.
shell::WindowGeometry panel_physical_bounds(const shell::PanelRect& rect, double scale);

// One rounded rectangle around all cards (client coordinates, physical pixels), the corner
// ellipse 16 logical pixels across; none without cards.
std::optional<shell::WindowRegion> panel_region(const std::vector<models::CardRect>& cards,
                                                double scale);

}  // namespace tallowby::app
