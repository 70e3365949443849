#include "shell/window_fit.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {
namespace {

using platform::Monitor;
using platform::Rect;

Monitor monitor(Rect r, double scale = 1.0) { return Monitor{r, scale, true}; }

FitQuery query(PhysicalSize outer, std::optional<PhysicalPosition> pos, Rect work,
               double scale = 1.0) {
  FitQuery q;
  q.label = "main";
  q.minimized = false;
  q.maximized = false;
  q.fullscreen = false;
  q.outer_size = outer;
  q.inner_size = outer;
  q.outer_position = pos;
  q.scale_factor = scale;
  q.current_monitor = monitor(work, scale);
  return q;
}

TEST(PlanWindowFit, Cases) {
  const Rect hd{0, 0, 1920, 1040};
  struct Case {
    const char* name;
    FitQuery q;
    // Expected requests; `changes` false means no plan at all.
    bool changes;
    std::optional<PhysicalSize> inner;
    std::optional<PhysicalPosition> pos;
  };
  auto with = [](FitQuery q, auto&& f) {
    f(q);
    return q;
  };
  const Case cases[] = {
      {"inside stays", query({1200, 700}, PhysicalPosition{100, 100}, hd), false, {}, {}},
      {"maximised untouched",
       with(query({5000, 5000}, PhysicalPosition{-9, -9}, hd), [](auto& q) { q.maximized = true; }),
       false,
       {},
       {}},
      {"minimised untouched",
       with(query({5000, 5000}, PhysicalPosition{-9, -9}, hd), [](auto& q) { q.minimized = true; }),
       false,
       {},
       {}},
      {"full screen untouched",
       with(query({5000, 5000}, PhysicalPosition{-9, -9}, hd),
            [](auto& q) { q.fullscreen = true; }),
       false,
       {},
       {}},
      {"worked example: shrunk to work area at origin",
       query({1650, 975}, PhysicalPosition{300, 100}, {0, 0, 1280, 680}, 1.5), true,
       PhysicalSize{1280, 680}, PhysicalPosition{0, 0}},
      {"too small grows to configured size", query({800, 500}, PhysicalPosition{10, 10}, hd), true,
       PhysicalSize{1100, 650}, PhysicalPosition{10, 10}},
      {"narrow work area wins over minimum width",
       query({1200, 700}, PhysicalPosition{0, 0}, {0, 0, 900, 1040}), true, PhysicalSize{900, 700},
       PhysicalPosition{0, 0}},
      {"off the left and top edges", query({1200, 700}, PhysicalPosition{-50, -20}, hd), true,
       std::nullopt, PhysicalPosition{0, 0}},
      {"off the right and bottom edges", query({1200, 700}, PhysicalPosition{1000, 500}, hd), true,
       std::nullopt, PhysicalPosition{720, 340}},
      {"second monitor origin",
       query({1200, 700}, PhysicalPosition{1900, 0}, {1920, 0, 1920, 1040}), true, std::nullopt,
       PhysicalPosition{1920, 0}},
      {"unknown position: size only", query({2000, 700}, std::nullopt, hd), true,
       PhysicalSize{1920, 700}, std::nullopt},
      {"unknown position, size fine", query({1200, 700}, std::nullopt, hd), false, {}, {}},
      {"frame is added to the configured size and removed from the request",
       with(query({800, 500}, PhysicalPosition{0, 0}, hd),
            [](auto& q) {
              q.inner_size = PhysicalSize{780, 470};
            }),
       true, PhysicalSize{1100, 650}, PhysicalPosition{0, 0}},
      {"inner request never below one pixel",
       with(query({50, 50}, PhysicalPosition{0, 0}, {0, 0, 10, 10}),
            [](auto& q) {
              q.inner_size = PhysicalSize{10, 10};
            }),
       true, PhysicalSize{1, 1}, PhysicalPosition{0, 0}},
      {"monitor scale used when the window's is unknown",
       with(query({1000, 640}, PhysicalPosition{0, 0}, {0, 0, 3840, 2160}, 2.0),
            [](auto& q) { q.scale_factor.reset(); }),
       true, PhysicalSize{2200, 1300}, PhysicalPosition{0, 0}},
      {"primary monitor when there is no current one",
       with(query({1200, 700}, PhysicalPosition{-50, 0}, hd),
            [](auto& q) {
              q.primary_monitor = q.current_monitor;
              q.current_monitor.reset();
            }),
       true, std::nullopt, PhysicalPosition{0, 0}},
      {"no monitor at all",
       with(query({5000, 700}, PhysicalPosition{-50, 0}, hd),
            [](auto& q) { q.current_monitor.reset(); }),
       false,
       {},
       {}},
      {"empty work area",
       query({5000, 700}, PhysicalPosition{-50, 0}, {0, 0, 0, 1040}),
       false,
       {},
       {}},
      {"unreadable size",
       with(query({5000, 700}, PhysicalPosition{-50, 0}, hd),
            [](auto& q) { q.inner_size.reset(); }),
       false,
       {},
       {}},
      {"window without configuration",
       with(query({5000, 700}, PhysicalPosition{-50, 0}, hd), [](auto& q) { q.label = "other"; }),
       false,
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto plan = plan_window_fit(c.q, window_configs());
    ASSERT_EQ(plan.has_value(), c.changes) << c.name;
    if (!plan) {
      continue;
    }
    EXPECT_EQ(plan->inner_size_request, c.inner) << c.name;
    EXPECT_EQ(plan->position_request, c.pos) << c.name;
  }
}

struct LogCapture {
  std::vector<std::pair<log::Level, std::string>> lines;
  LogCapture() {
    log::set_capture([this](log::Level l, std::string_view target, std::string_view msg) {
      if (target == "tallowby_lib::window_fit") {
        lines.emplace_back(l, std::string(msg));
      }
    });
  }
  ~LogCapture() { log::set_capture({}); }
};

TEST(ApplyWindowFit, RequestsInOrderAndLogsTheOutcome) {
  auto plan = plan_window_fit(
      query({1650, 975}, PhysicalPosition{300, 100}, {0, 0, 1280, 680}, 1.5), window_configs());
  ASSERT_TRUE(plan.has_value());

  LogCapture ok;
  std::vector<std::string> calls;
  apply_window_fit(*plan, {[&](PhysicalSize) -> Status {
                             calls.push_back("size");
                             return {};
                           },
                           [&](PhysicalPosition) -> Status {
                             calls.push_back("position");
                             return {};
                           }});
  EXPECT_EQ(calls, (std::vector<std::string>{"size", "position"}));
  ASSERT_EQ(ok.lines.size(), 1u);
  EXPECT_EQ(ok.lines[0].first, log::Level::Info);
  EXPECT_TRUE(ok.lines[0].second.starts_with("已请求修正主窗口: ")) << ok.lines[0].second;
}

TEST(ApplyWindowFit, RejectedRequestLogsAWarningAndStops) {
  auto plan = plan_window_fit(query({2000, 700}, PhysicalPosition{-5, 0}, {0, 0, 1920, 1040}),
                              window_configs());
  ASSERT_TRUE(plan.has_value());
  LogCapture cap;
  bool position_requested = false;
  apply_window_fit(*plan, {[](PhysicalSize) -> Status { return fail(AppError::message("no")); },
                           [&](PhysicalPosition) -> Status {
                             position_requested = true;
                             return {};
                           }});
  EXPECT_FALSE(position_requested);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].first, log::Level::Warn);
  EXPECT_TRUE(cap.lines[0].second.starts_with("修正主窗口尺寸失败: "));
}

TEST(FitWindowToMonitor, MovesALogicalWindowIntoTheMonitorUnderIt) {
  platform::FakeDisplay display;
  display.list = {{{0, 0, 1920, 1040}, 1.0, true}, {{1920, 0, 1280, 1000}, 1.0, false}};
  Window w("main");
  ASSERT_TRUE(w.set_geometry({2200, 100, 1200, 700, false}).has_value());
  fit_window_to_monitor(w, display);
  WindowGeometry g = w.geometry();
  EXPECT_EQ(g.x, 1920 + 80);
  EXPECT_EQ(g.y, 100);
  EXPECT_EQ(g.width, 1200u);

  platform::HeadlessDisplay headless;
  ASSERT_TRUE(w.set_geometry({-500, -500, 9000, 9000, false}).has_value());
  fit_window_to_monitor(w, headless);
  EXPECT_EQ(w.geometry().width, 9000u);
}

}  // namespace
}  // namespace tallowby::shell
