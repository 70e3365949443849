/*
 * Sends tray menu ids and icon events to a started application and checks what comes out: emitted
 * events, log lines, stored rows, Claude's settings file and the icon held in the tray registry.
 * Switching a card, clearing a project and refreshing titles or usage are polled with eventually,
 * because their results may arrive after the call returns. Plain navigation, menu rebuilds and the
 * left click are checked straight after the call. Both fixtures start the application in SetUp,
 * and the usage fixture first puts an account file on disk.
 */
#include "app/tray_actions.hpp"

#include <fstream>

#include "app/tray_fixture.hpp"
#include "app/startup.hpp"
#include "app/sync_workers.hpp"
#include "commands/tray.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"
#include "mode/live_state.hpp"
#include "services/app_context.hpp"
#include "services/provider/usage_cache.hpp"
#include "models/quota_records.hpp"
#include "services/tray/runtime.hpp"
#include "shell/tray.hpp"
#include "takeover/startup.hpp"

namespace tallowby::app {
namespace {

using models::AppType;
namespace fs = std::filesystem;

// A started application in native-menu mode with two Claude cards, "a" current.
class TrayActions : public testing::TrayFixture {
 protected:
  // A fatal assertion inside start() leaves start() alone, not its caller. The wrapper stops the
  // set-up there, so no test body runs with a null context_.
  void SetUp() override {
    TrayFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(start(true));
  }

  // Returns a copy, so what a test reads from one call stays fixed while a later rebuild replaces
  // the icon. It dereferences the registry entry unchecked and therefore needs a completed
  // start().
  shell::TrayIcon icon() const { return *app_->state<shell::TrayRegistry>()->get("tallowby"); }
};

// The id has the form prov, tool, card id, separated by colons.
TEST_F(TrayActions, SwitchingFromTheMenuRewritesTheToolAndAnnouncesIt) {
  handle_tray_menu_event(*app_, "prov:claude:b");
  ASSERT_TRUE(eventually([&] { return event_count("provider-switched") == 1; }));
  EXPECT_EQ(current_claude(), "b");
  const std::string written = claude_settings();
  EXPECT_NE(written.find("https://b.example"), std::string::npos) << written;
  // Card b's configuration holds just an env block, so a theme key in the result shows that the
  // switch kept what was already in the settings file.
  EXPECT_NE(written.find("\"theme\""), std::string::npos) << written;
  const auto all = events();
  const auto flags = std::find(all.begin(), all.end(), "proxy-flags-changed");
  const auto switched = std::find(all.begin(), all.end(), "provider-switched");
  // The flags event has to come before the switch event. If it is missing, find returns end(),
  // whose index is larger than that of the switch event, so the comparison fails in that case too.
  EXPECT_LT(flags - all.begin(), switched - all.begin());
  EXPECT_TRUE(logged("托盘切换 Claude Code 到 b"));
  // The menu was rebuilt with the new current card checked.
  ASSERT_TRUE(eventually([&] {
    // Each poll takes a new copy of the icon, since the rebuild may land after the event. A poll
    // that finds no menu or no Claude entry counts as not yet.
    const auto menu = icon().menu;
    if (!menu) return false;
    for (const auto& item : *menu) {
      if (item.value("id", "") == "submenu_claude") {
        return item.at("text") == "Claude Code · Card b";
      }
    }
    return false;
  }));
}

// The failure is made on disk: a directory takes the place of settings.json, so the switch has no
// file it can write.
TEST_F(TrayActions, AFailedSwitchIsAProblemOnTheIconUntilTheNextGoodSwitch) {
  fs::remove(home_ / ".claude" / "settings.json");
  fs::create_directories(home_ / ".claude" / "settings.json");
  handle_tray_menu_event(*app_, "prov:claude:b");
  ASSERT_TRUE(eventually([&] { return icon().problem; }));
  EXPECT_NE(icon().tooltip.find("Quillmark Tallowby · Needs attention: Claude Code didn't switch"),
            std::string::npos)
      << icon().tooltip;
  // The problem entry is the first in the menu, and its id is a navigation id that carries the
  // tool and the failure.
  EXPECT_EQ(icon().menu->at(0).at("id"), "nav:app:claude:failed");
  EXPECT_EQ(event_count("provider-switched"), 0);

  // fs::remove deletes a directory only when it is empty, so this also needs the failed switch to
  // have left nothing inside it. The next switch then creates the file anew and clears the
  // problem.
  fs::remove(home_ / ".claude" / "settings.json");
  handle_tray_menu_event(*app_, "prov:claude:b");
  ASSERT_TRUE(eventually([&] { return !icon().problem; }));
  EXPECT_EQ(icon().tooltip, "Quillmark Tallowby");
}

TEST_F(TrayActions, ClickingTheCurrentCardOnlyRebuilds) {
  handle_tray_menu_event(*app_, "prov:claude:a");
  // Clicking the current card gives no event to wait for. This second id, with nothing after its
  // last colon, fails the card lookup and leaves a log line that the test can wait on.
  handle_tray_menu_event(*app_, "prov:claude:");
  ASSERT_TRUE(eventually([&] { return logged("托盘切换Claude Code失败: 供应商  不存在"); }));
  EXPECT_EQ(event_count("provider-switched"), 0);
  EXPECT_EQ(current_claude(), "a");
}

TEST_F(TrayActions, ACardThatNeedsTheRoutingServiceOpensTheToolsPageInDirectMode) {
  auto listed = database::dao::list_providers(context_->db, AppType::Claude);
  ASSERT_TRUE(listed);
  models::Provider b = listed->at("b");
  // meta is optional and must be created before a field in it can be set. The changed api_format
  // is what turns the same click from a switch into a navigation request.
  b.meta.emplace();
  b.meta->api_format = "openai_chat";
  ASSERT_TRUE(database::dao::save_provider(context_->db, AppType::Claude, b));
  (void)takeover::take_tray_navigation_state();

  handle_tray_menu_event(*app_, "prov:claude:b");
  ASSERT_TRUE(eventually([&] { return event_count("tray-navigate") == 1; }));
  // Taking the request also removes it. The stored copy is what the interface reads, while the
  // event just tells it that something is there.
  auto nav = takeover::take_tray_navigation_state();
  ASSERT_TRUE(nav);
  EXPECT_EQ(json::dump_compact(*nav), R"({"app":"claude","intent":"needsRoute","providerId":"b"})");
  EXPECT_EQ(current_claude(), "a");
}

TEST_F(TrayActions, NavigationIdsStoreOneRequestForTheInterface) {
  (void)takeover::take_tray_navigation_state();
  // Opening the main window carries no target, so it neither emits the event nor stores a request.
  handle_tray_menu_event(*app_, "nav:main");
  EXPECT_EQ(event_count("tray-navigate"), 0);
  EXPECT_FALSE(takeover::take_tray_navigation_state());

  handle_tray_menu_event(*app_, "nav:app:antigravity");
  // There is room for one request, so this one replaces the antigravity request although both emit
  // an event. The card id is everything after the tool, colons included: codex:a:b gives tool
  // codex and card a:b.
  handle_tray_menu_event(*app_, "nav:needs:codex:a:b");
  EXPECT_EQ(event_count("tray-navigate"), 2);
  auto nav = takeover::take_tray_navigation_state();
  ASSERT_TRUE(nav);
  EXPECT_EQ(json::dump_compact(*nav), R"({"app":"codex","intent":"needsRoute","providerId":"a:b"})");

  handle_tray_menu_event(*app_, "quitnow");
  // A known prefix is not enough: an unknown tool name is logged as unhandled with its full id,
  // just like an unknown id.
  handle_tray_menu_event(*app_, "nav:app:nosuchapp");
  EXPECT_TRUE(logged("未处理的菜单事件: quitnow"));
  EXPECT_TRUE(logged("未处理的菜单事件: nav:app:nosuchapp"));
  // The profile prefix is recognised here, but the rest does not split into a profile and a tool,
  // so a different message is logged.
  handle_tray_menu_event(*app_, "profile_codex");
  EXPECT_TRUE(logged("无法解析项目托盘事件: profile_codex"));
}

TEST_F(TrayActions, ClearingAProjectAnnouncesANullProject) {
  // A project is stored first, so that the click has something to clear.
  ASSERT_TRUE(database::dao::set_current_profile_id(context_->db, "codex", "p1"));
  handle_tray_menu_event(*app_, "profile_none_codex");
  ASSERT_TRUE(eventually([&] { return event_count("profile-applied") == 1; }));
  auto stored = database::dao::get_setting(context_->db, "current_profile_id_codex");
  ASSERT_TRUE(stored);
  // A missing row and an empty value both count as no project. The first check covers a failed
  // read, which must not pass as cleared.
  EXPECT_FALSE(stored->has_value() && !(*stored)->empty());
}

TEST_F(TrayActions, TenTitleRefreshRequestsRefreshOnce) {
  auto runtime = app_->state<services::tray::TrayRuntime>();
  int scheduled = 0;
  for (int i = 0; i < 10; ++i) {
    // The call returns true when it schedules a refresh and false when one is already waiting. Of
    // the ten calls the first returns true and the other nine join it, so the sum is 1.
    scheduled += commands::schedule_tray_title_refresh(app_.get()) ? 1 : 0;
  }
  EXPECT_EQ(scheduled, 1);
  ASSERT_TRUE(eventually([&] { return runtime->titles_refreshed.load() == 1; }));
  // Once the waiting refresh has started, a new request schedules another.
  EXPECT_TRUE(commands::schedule_tray_title_refresh(app_.get()));
  ASSERT_TRUE(eventually([&] { return runtime->titles_refreshed.load() == 2; }));
}

TEST_F(TrayActions, PanelModeTakesTheMenuAway) {
  ASSERT_TRUE(icon().menu.has_value());
  auto all = settings::settings_snapshot();
  all.native_tray_menu = false;
  ASSERT_TRUE(settings::update_settings(all));
  // Applying the left-click behaviour also decides whether the icon has a menu, so this one call
  // must both drop the menu and turn off opening it on a click.
  commands::set_tray_left_click_behavior(app_.get());
  EXPECT_FALSE(icon().menu.has_value());
  EXPECT_FALSE(icon().menu_on_left_click);
}

TEST_F(TrayActions, TheLeftButtonShowsTheMainWindow) {
  // Without this check the test would also pass if the window were already visible after the
  // start.
  ASSERT_FALSE(main_window()->is_visible());
  handle_tray_icon_event(*app_, {.kind = TrayIconEvent::Kind::Click,
                                 .button = TrayIconEvent::Button::Left,
                                 .released = true});
  EXPECT_TRUE(main_window()->is_visible());
}

}  // namespace
}  // namespace tallowby::app

namespace tallowby::app {
namespace {

// The tools' mode states live in the program's own folder, not in the user's home itself.
TEST_F(TrayActions, RoutedToolsShowTheirRoutingModeInTheMenu) {
  // The routing mode is read from the saved live state, so writing it to disk and rebuilding the
  // menu is enough; no switch is needed.
  mode::LiveState live;
  live.apps["claude"].mode = models::LiveMode::Proxy;
  ASSERT_TRUE(mode::save_live_state(home_ / ".quillmark-tallowby", live));
  commands::rebuild_tray_menu(app_.get());
  std::string title;
  // The copy must outlive the loop: a range over the menu of a temporary icon would refer to an
  // object already destroyed.
  const shell::TrayIcon shown = icon();
  for (const auto& item : *shown.menu) {
    if (item.value("id", "") == "submenu_claude") title = item.at("text");
  }
  // (With the start-up recovery done and no routing service running it also needs attention.)
  EXPECT_TRUE(title.starts_with("Claude Code · Routing · Card a")) << title;
}


// An Antigravity card bound to a stored account whose last quota is known: the tray's usage
// refresh stores that quota for the account, and the menu title shows it.
class TrayAgyUsage : public testing::TrayFixture {
 protected:
  // The account file is written before start(), which is why the folder is created here as well.
  // The id a1 ties the data together: it is the key in the accounts file, the account in the
  // card's binding and the id the test asks the cache for.
  void SetUp() override {
    TrayFixture::SetUp();
    models::SubscriptionQuota quota;
    quota.tool = "agy";
    quota.success = true;
    quota.tiers.resize(1);
    quota.tiers[0].name = "seven_day";
    // This is the number the test expects to find in the cache at the end.
    quota.tiers[0].utilization = 25;
    json::Value account{{"sub", "a1"},
                        {"email", "a1@example.com"},
                        {"name", "A One"},
                        {"credential", nullptr},
                        {"authenticated_at", 1},
                        {"last_quota", models::to_value(quota)}};
    fs::create_directories(home_ / ".quillmark-tallowby");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the application starts.
    std::ofstream(home_ / ".quillmark-tallowby" / "agy_accounts.json")
        << json::dump_compact(json::Value{{"version", 1}, {"accounts", {{"a1", account}}}});
    ASSERT_NO_FATAL_FAILURE(start(true));
    models::Provider p;
    p.id = "agy-official";
    p.name = "Antigravity";
    p.category = "official";
    p.settings_config = json::Value::object();
    models::ProviderMeta meta;
    meta.auth_binding = models::AuthBinding{models::AuthBindingSource::ManagedAccount,
                                            "agy_oauth", "a1"};
    p.meta = meta;
    ASSERT_TRUE(database::dao::save_provider(context_->db, AppType::Agy, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(context_->db, AppType::Agy, p.id));
  }
};

TEST_F(TrayAgyUsage, TheUsageRefreshStoresTheBoundAccountsQuota) {
  app_->runtime().spawn(refresh_tray_usage(app_));
  // Reads the cached quota through a callback that reduces it to one number. It yields nullopt
  // until the spawned refresh has stored a quota, and also for a quota without tiers, so polling
  // is safe before any result exists.
  const auto left = [&] {
    return context_->usage_cache->agy_account_quota_summary(
        "a1", [](const models::SubscriptionQuota& q) -> std::optional<double> {
          return q.tiers.empty() ? std::nullopt : std::optional<double>(q.tiers[0].utilization);
        });
  };
  ASSERT_TRUE(eventually([&] { return left().has_value(); }));
  // The value is the tier's utilization passed through unchanged, 25, and not the remaining 75.
  EXPECT_EQ(*left(), 25);
}

}  // namespace
}  // namespace tallowby::app
