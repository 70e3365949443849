#include "app/tray_panel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <future>

#include "app/lightweight_mode.hpp"
#include "app/tray_fixture.hpp"
#include "app/startup.hpp"
#include "app/sync_workers.hpp"
#include "app/tray_actions.hpp"
#include "commands/tray.hpp"
#include "database/dao/providers.hpp"
#include "services/app_context.hpp"
#include "shell/tray.hpp"
#include "shell/tray_panel_placement.hpp"

namespace tallowby::app {
namespace {

using models::AppType;
namespace fs = std::filesystem;

template <class T>
awaitable<void> deliver(std::promise<T>& out, awaitable<T> task) {
  out.set_value(co_await std::move(task));
}

template <class T>
T run(runtime::Runtime& rt, awaitable<T> task) {
  std::promise<T> out;
  auto done = out.get_future();
  auto body = deliver(out, std::move(task));
  boost::asio::co_spawn(rt.io_executor(), std::move(body), boost::asio::detached);
  return done.get();
}

// A started application in panel mode with two Claude cards, "a" current, one monitor of
// 1920 × 1080 whose task bar takes the bottom 40 pixels, and the panel's events recorded.
class TrayPanel : public testing::TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    app_->destroy_window(shell::kTrayPanelWindow);
    ASSERT_NO_FATAL_FAILURE(start(false));
    app_->manage(std::make_shared<TrayPanelHooks>(TrayPanelHooks{
        .monitors = [] {
          return std::vector<PanelMonitor>{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
        }}));
    app_->subscribe([this](std::string_view label, const shell::EventMessage& msg) {
      if (label != shell::kTrayPanelWindow) return;
      std::lock_guard lk(panel_mu_);
      panel_events_.push_back(msg);
    });
    interface_thread_ = std::thread([this] { rt_->run_main(); });
  }

  void TearDown() override {
    rt_->stop_main();
    if (interface_thread_.joinable()) interface_thread_.join();
    app::testing::reset_lightweight_mode();
    TrayFixture::TearDown();
  }

  long panel_count(std::string_view name) const {
    std::lock_guard lk(panel_mu_);
    return std::count_if(panel_events_.begin(), panel_events_.end(),
                         [&](const shell::EventMessage& m) { return m.name == name; });
  }
  json::Value last_show() const {
    std::lock_guard lk(panel_mu_);
    for (auto it = panel_events_.rbegin(); it != panel_events_.rend(); ++it) {
      if (it->name == "tray-panel-show") return *it->payload;
    }
    return nullptr;
  }
  std::shared_ptr<shell::Window> panel() const { return app_->window(shell::kTrayPanelWindow); }
  shell::PanelState& state() { return shell::panel_state(*app_); }
  commands::CommandContext ctx() const {
    commands::CommandContext c;
    c.app = app_;
    c.window_label = shell::kTrayPanelWindow;
    return c;
  }

  // The right click at the icon of the example: 20 × 20 at (1870, 1050).
  void right_click(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    toggle_panel_at_icon(*app_, {1870, 1050, 20, 20}, now);
  }
  // A report of both cards' width, 400 high, growing upwards from the anchor line.
  models::PanelLayout layout(std::uint64_t seq) const {
    return {.seq = seq,
            .width = 620,
            .height = 400,
            .offset_x = 300,
            .offset_y = -400,
            .cards = {{300, 0, 320, 400}},
            .dark = std::nullopt};
  }
  void open_panel() {
    right_click();
    const auto seq = state().seq.load();
    apply_panel_layout(*app_, layout(seq));
    ASSERT_TRUE(eventually([&] { return panel()->is_visible(); }));
  }
  // Waits until the main executor ran what was posted before this call.
  void drain_main() {
    std::promise<void> ran;
    auto done = ran.get_future();
    rt_->post_main([&ran] { ran.set_value(); });
    done.wait();
  }

  std::thread interface_thread_;
  mutable std::mutex panel_mu_;  // guards panel_events_
  std::vector<shell::EventMessage> panel_events_;
};

TEST_F(TrayPanel, TheFirstOpenBuildsTheHiddenPanelWindowWithItsAttributes) {
  ASSERT_EQ(panel(), nullptr);
  right_click();
  auto window = panel();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->is_visible());
  EXPECT_FALSE(window->decorations());
  EXPECT_EQ(window->title(), "Tallowby");
  EXPECT_EQ(window->geometry().width, 320u);
  EXPECT_EQ(window->geometry().height, 420u);
  const shell::WindowStyle style = window->style();
  EXPECT_TRUE(style.transparent);
  EXPECT_TRUE(style.always_on_top);
  EXPECT_FALSE(style.focused_at_creation);
  EXPECT_FALSE(style.resizable);
  EXPECT_TRUE(state().show_pending.load());
}

TEST_F(TrayPanel, AShowSendsThePlacementAndTheFirstLayoutMovesClipsAndRevealsTheWindow) {
  right_click();
  const json::Value show = last_show();
  ASSERT_TRUE(show.is_object());
  EXPECT_EQ(show["seq"], state().seq.load());
  EXPECT_EQ(show["platform"], "windows");
  EXPECT_EQ(show["side"], "left");
  EXPECT_EQ(show["edge"], "bottom");
  EXPECT_EQ(show["boundsTop"], -1032.0);
  EXPECT_EQ(show["boundsBottom"], -8.0);
  EXPECT_EQ(show["texts"]["inUse"], "In use");
  auto placement = tray_panel_placement(ctx());
  ASSERT_TRUE(placement);
  EXPECT_EQ(*placement, show);

  apply_panel_layout(*app_, layout(show["seq"].get<std::uint64_t>()));
  ASSERT_TRUE(eventually([&] { return panel()->is_visible(); }));
  const auto g = panel()->geometry();
  EXPECT_EQ(g.x, 1592 - 300);
  EXPECT_EQ(g.y, 1040 - 400);
  EXPECT_EQ(g.width, 620u);
  EXPECT_EQ(g.height, 400u);
  ASSERT_TRUE(panel()->region().has_value());
  EXPECT_EQ(*panel()->region(), (shell::WindowRegion{300, 0, 621, 401, 16, 16}));
  EXPECT_TRUE(panel()->is_focused());
}

TEST_F(TrayPanel, LayoutReportsThatDoNotBelongToTheShowChangeNothing) {
  right_click();
  const std::uint64_t first = state().seq.load();
  hide_tray_panel(*app_);
  right_click();
  const std::uint64_t current = state().seq.load();
  ASSERT_EQ(current, first + 1);
  struct Case {
    const char* name;
    models::PanelLayout report;
  };
  auto zero_width = layout(current);
  zero_width.width = 0;
  const Case cases[] = {{"stale seq", layout(first)}, {"width 0", zero_width}};
  for (const auto& c : cases) {
    apply_panel_layout(*app_, c.report);
    drain_main();
    EXPECT_FALSE(panel()->is_visible()) << c.name;
    EXPECT_FALSE(panel()->region().has_value()) << c.name;
    EXPECT_TRUE(state().show_pending.load()) << c.name;
  }
  // Without cards the window is sized but stays hidden.
  auto no_cards = layout(current);
  no_cards.cards.clear();
  apply_panel_layout(*app_, no_cards);
  drain_main();
  EXPECT_EQ(panel()->geometry().width, 620u);
  EXPECT_FALSE(panel()->is_visible());
}

TEST_F(TrayPanel, ARepeatedReportOnlyClipsAgainAndTheThemeIsSetOnlyWhenItChanges) {
  open_panel();
  const std::uint64_t seq = state().seq.load();
  // Moved by hand: a repeated report with the same rectangle does not move it back.
  ASSERT_TRUE(panel()->set_geometry({5, 5, 700, 500, false}));
  ASSERT_TRUE(panel()->set_region(std::nullopt));
  apply_panel_layout(*app_, layout(seq));
  drain_main();
  EXPECT_EQ(panel()->geometry().x, 5);
  EXPECT_TRUE(panel()->region().has_value());

  auto dark = layout(seq);
  dark.dark = true;
  apply_panel_layout(*app_, dark);
  EXPECT_EQ(panel()->theme(), "dark");
  ASSERT_TRUE(panel()->set_theme("marker"));
  apply_panel_layout(*app_, dark);
  EXPECT_EQ(panel()->theme(), "marker");  // the same value is not applied twice
  apply_panel_layout(*app_, layout(seq));
  EXPECT_EQ(panel()->theme(), "");  // back to the system's
}

TEST_F(TrayPanel, TenRefreshesInABurstGiveOneNoticeAtOnceAndOneTrailing) {
  notify_panel_changed(*app_);
  EXPECT_EQ(panel_count("tray-panel-changed"), 0);  // closed: none
  open_panel();
  for (int i = 0; i < 10; ++i) notify_panel_changed(*app_);
  EXPECT_EQ(panel_count("tray-panel-changed"), 1);
  ASSERT_TRUE(eventually([&] { return panel_count("tray-panel-changed") == 2; }));
  std::lock_guard lk(state().change_mu);
  EXPECT_FALSE(state().change_scheduled);
}

TEST_F(TrayPanel, ATrayRebuildTellsAnOpenPanel) {
  open_panel();
  commands::rebuild_tray_menu(app_.get());
  EXPECT_EQ(panel_count("tray-panel-changed"), 1);
}

TEST_F(TrayPanel, TheClickThatTookTheFocusAwayDoesNotReopenThePanel) {
  struct Case {
    std::chrono::milliseconds after;
    bool reopens;
  };
  for (const Case c : {Case{std::chrono::milliseconds(100), false},
                       Case{std::chrono::milliseconds(400), true}}) {
    open_panel();
    shell::WindowEvent lost{shell::WindowEvent::Kind::FocusLost};
    handle_panel_window_event(*app_, *panel(), lost);
    EXPECT_FALSE(panel()->is_visible());
    std::optional<std::chrono::steady_clock::time_point> hidden_at;
    {
      std::lock_guard lk(state().focus_mu);
      hidden_at = state().focus_hide_at;
    }
    ASSERT_TRUE(hidden_at.has_value());
    const std::uint64_t seq = state().seq.load();
    right_click(*hidden_at + c.after);
    EXPECT_EQ(state().seq.load() == seq + 1, c.reopens) << c.after.count();
    EXPECT_EQ(state().show_pending.load(), c.reopens) << c.after.count();
    hide_tray_panel(*app_);
  }
}

TEST_F(TrayPanel, ASecondRightClickHidesAndACloseRequestOnlyHides) {
  open_panel();
  right_click();
  EXPECT_FALSE(panel()->is_visible());
  EXPECT_EQ(panel_count("tray-panel-hide"), 1);

  open_panel();
  shell::WindowEvent close{shell::WindowEvent::Kind::CloseRequested};
  handle_panel_window_event(*app_, *panel(), close);
  EXPECT_TRUE(close.prevent_close);
  ASSERT_NE(panel(), nullptr);
  EXPECT_FALSE(panel()->is_visible());
  EXPECT_EQ(panel_count("tray-panel-hide"), 2);
  auto placement = tray_panel_placement(ctx());
  ASSERT_TRUE(placement);
  EXPECT_TRUE(placement->is_null());
}

TEST_F(TrayPanel, InLightweightModeAHiddenPanelIsDestroyedAndTheNextOpenBuildsItAgain) {
  open_panel();
  ASSERT_TRUE(enter_lightweight_mode(*app_));
  ASSERT_NE(panel(), nullptr);  // visible: kept
  hide_tray_panel(*app_);
  ASSERT_TRUE(eventually([&] { return panel() == nullptr; }));
  right_click();
  ASSERT_NE(panel(), nullptr);
  EXPECT_FALSE(panel()->is_visible());
  apply_panel_layout(*app_, layout(state().seq.load()));
  EXPECT_TRUE(eventually([&] { return panel()->is_visible(); }));
}

TEST_F(TrayPanel, ActionsHideThePanelExceptSwitchesProjectsAndLightweightMode) {
  struct Case {
    const char* id;
    bool stays_open;
  };
  const Case cases[] = {{"prov:claude:b", true},
                        {"profile_none:claude", true},
                        {"show_main", false},
                        {"no-such-action", false},
                        {"lightweight_mode", true}};
  for (const auto& c : cases) {
    open_panel();
    EXPECT_TRUE(run(*rt_, tray_panel_action(ctx(), c.id))) << c.id;
    EXPECT_EQ(panel()->is_visible(), c.stays_open) << c.id;
    drain_main();
    hide_tray_panel(*app_);
  }
  EXPECT_TRUE(logged("no-such-action"));
}

TEST_F(TrayPanel, SwitchingFromThePanelShowsTheNewProviderInTheNextState) {
  auto before = run(*rt_, tray_panel_state(ctx(), context_));
  ASSERT_TRUE(before) << before.error().display();
  const json::Value& claude = (*before)["apps"][0];
  ASSERT_EQ(claude["app"], "claude");
  EXPECT_EQ(claude["current"], "Card a");
  open_panel();
  ASSERT_TRUE(run(*rt_, tray_panel_action(ctx(), "prov:claude:b")));
  ASSERT_TRUE(eventually([&] { return panel_count("tray-panel-changed") >= 1; }));
  ASSERT_TRUE(eventually([&] {
    auto after = run(*rt_, tray_panel_state(ctx(), context_));
    return after && (*after)["apps"][0]["current"] == "Card b";
  }));
  EXPECT_TRUE(panel()->is_visible());
}

TEST_F(TrayPanel, PanelModeOffersTheOpenPanelEntryToTheDesktopsTrayHost) {
  const auto icon = *app_->state<shell::TrayRegistry>()->get("tallowby");
  EXPECT_FALSE(icon.menu.has_value());
  EXPECT_EQ(icon.open_panel_text, "Open quick panel");
  handle_tray_menu_event(*app_, "panel:open");
  ASSERT_NE(panel(), nullptr);
  EXPECT_TRUE(state().show_pending.load());
}

}  // namespace
}  // namespace tallowby::app
