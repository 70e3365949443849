/*
 * Checks the arithmetic that places the tray panel, using plain numbers and no window. Monitor and
 * icon rectangles go in as physical pixels, and compute_panel_geometry answers in logical pixels.
 * The layout report then gives a logical window rectangle from that anchor, which is scaled back
 * to physical bounds and a clipping region.
 */
#include "app/tray_panel_geometry.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/display.hpp"

namespace tallowby::app {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The example monitor: 1920 × 1080 with a 40-pixel task bar at the bottom.
PanelMonitor example(double scale = 1) {
  // The sizes grow with the scale, so the logical monitor stays 1920 × 1080: at 1.5 it is 2880 ×
  // 1620 physical pixels.
  return {{0, 0, 1920 * scale, 1080 * scale}, {0, 0, 1920 * scale, 1040 * scale}, scale};
}

TEST(PanelGeometry, PlacementNumbers) {
  // The monitor and anchor are physical input; the other numbers are expected logical output.
  // bounds_top and bounds_bottom are measured from line, not from the top of the screen.
  struct Case {
    const char* name;
    PanelMonitor monitor;
    PanelScreenRect anchor;
    const char* side;
    const char* edge;
    double main_width, sub_width, anchor_x, line, bounds_top, bounds_bottom, scale;
  };
  // The two cards need 320 + 300 = 620 pixels. A 500-pixel work area less 8 on both sides leaves
  // 484, so both widths shrink by the same factor.
  const double k = 484.0 / 620.0;
  // In the first case x is 1920 - 320 - 8 = 1592. The line keeps 6 pixels from the icon but stays
  // in the work area: 1050 - 6 = 1044 is cut to 1040. The bounds are 8 - 1040 = -1032 and 1032 -
  // 1040 = -8. With the bar at the top, the line is 25 + 6 = 31.
  const Case cases[] = {
      {"icon at the bottom right", example(), {1870, 1050, 20, 20}, "left", "bottom", 320, 300,
       1592, 1040, -1032, -8, 1},
      {"task bar at the top", {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1}, {1870, 5, 20, 20},
       "left", "top", 320, 300, 1592, 31, -23, 1041, 1},
      {"icon inside a top task bar", {{0, 0, 1920, 1080}, {0, 40, 1920, 1040}, 1},
       {1870, 10, 20, 20}, "left", "top", 320, 300, 1592, 40, 8, 1032, 1},
      {"icon at the bottom left", example(), {10, 1050, 20, 20}, "right", "bottom", 320, 300, 8,
       1040, -1032, -8, 1},
      {"500 pixels wide", {{0, 0, 500, 800}, {0, 0, 500, 800}, 1}, {100, 780, 20, 20}, "right",
       "bottom", 320 * k, 300 * k, 8, 774, -766, 18, 1},
      {"scale 1.5", example(1.5), {2805, 1575, 30, 30}, "left", "bottom", 320, 300, 1592, 1040,
       -1032, -8, 1.5},
      {"scale 0 counts as 1", {example().area, example().work_area, 0}, {1870, 1050, 20, 20},
       "left", "bottom", 320, 300, 1592, 1040, -1032, -8, 1},
      {"scale NaN counts as 1", {example().area, example().work_area, kNaN}, {1870, 1050, 20, 20},
       "left", "bottom", 320, 300, 1592, 1040, -1032, -8, 1},
  };
  for (const auto& c : cases) {
    const PanelGeometry g = compute_panel_geometry(c.monitor, c.anchor);
    EXPECT_EQ(g.side, c.side) << c.name;
    EXPECT_EQ(g.edge, c.edge) << c.name;
    EXPECT_NEAR(g.main_width, c.main_width, 1e-9) << c.name;
    EXPECT_NEAR(g.sub_width, c.sub_width, 1e-9) << c.name;
    EXPECT_NEAR(g.anchor.x, c.anchor_x, 1e-9) << c.name;
    EXPECT_NEAR(g.anchor.line, c.line, 1e-9) << c.name;
    EXPECT_NEAR(g.bounds_top, c.bounds_top, 1e-9) << c.name;
    EXPECT_NEAR(g.bounds_bottom, c.bounds_bottom, 1e-9) << c.name;
    // A scale of 0 or NaN is replaced by 1 before any division, and the anchor carries the same
    // corrected value.
    EXPECT_EQ(g.scale_factor, c.scale) << c.name;
    EXPECT_EQ(g.anchor.scale, c.scale) << c.name;
  }
}

TEST(PanelGeometry, ThePlacementDocumentKeepsItsKeysInOrder) {
  const PanelGeometry g = compute_panel_geometry(example(), {1870, 1050, 20, 20});
  const json::Value doc = panel_placement_json(7, g, services::tray::panel_texts_for("en"));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "platform", "scaleFactor", "side", "edge",
                                            "boundsTop", "boundsBottom", "mainWidth", "subWidth",
                                            "gap", "radius", "layout", "glass", "texts"}));
  // Just the start of the document is compared, since more texts follow. The number format counts
  // too: measures print as 1.0 or 320.0, while seq and gap stay integers.
  const std::string expected =
            R"({"seq":7,"platform":"windows","scaleFactor":1.0,"side":"left","edge":"bottom",)"
            R"("boundsTop":-1032.0,"boundsBottom":-8.0,"mainWidth":320.0,"subWidth":300.0,"gap":0,)"
            R"("radius":8.0,"layout":"joined","glass":"frosted","texts":{"switchProvider":"Switch provider",)";
  EXPECT_EQ(json::dump_compact(doc).substr(0, expected.size()), expected);
}

TEST(PanelGeometry, TheMonitorIsTheOneUnderTheAnchorsCentreElseTheFirst) {
  const PanelMonitor left = example();
  // This monitor begins where the first one ends. A right edge is exclusive, so an anchor centred
  // exactly on x 1920 belongs here.
  const PanelMonitor right{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1.25};
  const std::vector<PanelMonitor> both{left, right};
  EXPECT_EQ(choose_panel_monitor(both, {2000, 500, 20, 20})->scale_factor, 1.25);
  EXPECT_EQ(choose_panel_monitor(both, {1910, 500, 20, 20})->scale_factor, 1.25);  // centre 1920
  EXPECT_EQ(choose_panel_monitor(both, {9000, 9000, 1, 1})->scale_factor, 1);
  EXPECT_FALSE(choose_panel_monitor({}, {0, 0, 1, 1}).has_value());
  const auto display = panel_monitors({platform::Monitor{{10, 20, 800, 600}, 2, false}});
  ASSERT_EQ(display.size(), 1u);
  EXPECT_EQ(display[0].area.width, 800);
  EXPECT_EQ(display[0].scale_factor, 2);
}

TEST(PanelGeometry, BoundsAndRegionInPhysicalPixels) {
  const models::PanelLayout report{.seq = 1, .width = 620, .height = 400, .offset_x = 300,
                                   .offset_y = -400, .cards = {}, .dark = std::nullopt};
  // The offsets are added to the anchor with opposite signs: x is 1592 - 300 = 1292 and y is 1040
  // + (-400) = 640.
  const shell::PanelRect rect = panel_window_rect(report, {1592, 1040, 1.25});
  EXPECT_EQ(rect, (shell::PanelRect{1292, 640, 620, 400}));
  // Position and size are both multiplied by the scale: 1292 × 1.25 = 1615 and 620 × 1.25 = 775.
  const shell::WindowGeometry bounds = panel_physical_bounds(rect, 1.25);
  EXPECT_EQ(bounds.x, 1615);
  EXPECT_EQ(bounds.y, 800);
  EXPECT_EQ(bounds.width, 775u);
  EXPECT_EQ(bounds.height, 500u);

  // The right and bottom edges are one past the scaled size: 320 × 1.25 + 1 = 401. The last two
  // values are corner diameters, 2 × 8 × 1.25 = 20.
  const auto region = panel_region({{0, 0, 320, 400}}, 1.25);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(*region, (shell::WindowRegion{0, 0, 401, 501, 20, 20}));
  // Two cards side by side give one region around both, whichever is listed first.
  const auto joined = panel_region({{300, 0, 320, 400}, {0, 0, 300, 400}}, 1);
  EXPECT_EQ(*joined, (shell::WindowRegion{0, 0, 621, 401, 16, 16}));
  EXPECT_FALSE(panel_region({}, 1).has_value());

  // NaN becomes 0 and huge values stop at the 32-bit limits, because a plain cast of such a double
  // is undefined.
  EXPECT_EQ(physical_pixels(kNaN, 1), 0);
  EXPECT_EQ(physical_pixels(1e300, 1), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(physical_pixels(-1e300, 1), std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace tallowby::app
