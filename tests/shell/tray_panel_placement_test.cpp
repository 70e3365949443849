#include "shell/tray_panel_placement.hpp"

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {
namespace {

TEST(CurrentPanelPlacement, StoredLayoutOnlyWhileVisibleOrPending) {
  PanelState state;
  state.placement = json::Value{{"seq", 3}};
  struct Case {
    bool visible;
    bool pending;
    bool answered;
  };
  const Case cases[] = {{false, false, false}, {false, true, true}, {true, false, true}};
  for (const auto& c : cases) {
    state.show_pending = c.pending;
    auto p = current_panel_placement(c.visible, state);
    EXPECT_EQ(p.has_value(), c.answered) << c.visible << c.pending;
    if (p) {
      EXPECT_EQ((*p)["seq"], 3);
    }
  }
  state.placement.reset();
  EXPECT_FALSE(current_panel_placement(true, state).has_value());
}

TEST(RevealPendingPanel, RevealsOncePerShowAndNotAfterAHide) {
  PanelState state;
  Window panel("tray-panel");
  state.show_pending = true;
  EXPECT_TRUE(reveal_pending_panel(panel, state));
  EXPECT_TRUE(panel.is_visible());
  EXPECT_FALSE(reveal_pending_panel(panel, state));

  ASSERT_TRUE(panel.hide().has_value());
  state.show_pending = true;
  state.show_pending = false;  // a hide clears the flag before the reveal runs
  EXPECT_FALSE(reveal_pending_panel(panel, state));
  EXPECT_FALSE(panel.is_visible());
}

TEST(ReleasePanelWindow, OnlyAnIdleHiddenPanelInLightweightModeIsDestroyed) {
  runtime::Runtime rt(1, 1);
  auto app = std::make_shared<Application>(rt);
  PanelState state;
  struct Case {
    bool lightweight;
    bool pending;
    bool visible;
    bool destroyed;
  };
  const Case cases[] = {
      {false, false, false, false},
      {true, true, false, false},
      {true, false, true, false},
      {true, false, false, true},
  };
  for (const auto& c : cases) {
    auto panel = app->create_window(kTrayPanelWindow);
    if (c.visible) {
      ASSERT_TRUE(panel->show().has_value());
    } else {
      ASSERT_TRUE(panel->hide().has_value());
    }
    state.show_pending = c.pending;
    release_panel_window_if_idle(*app, c.lightweight, state);
    EXPECT_EQ(app->window(kTrayPanelWindow) == nullptr, c.destroyed)
        << c.lightweight << c.pending << c.visible;
  }
  rt.stop();
}

}  // namespace
}  // namespace tallowby::shell
