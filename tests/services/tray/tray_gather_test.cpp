#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "services/tray/entries.hpp"
#include "services/tray/gather.hpp"
#include "services/tray/menu_json.hpp"
#include "services/tray/texts.hpp"
#include "services/test_app_context.hpp"

namespace tallowby::services::tray {
namespace {

using models::AppType;

models::Provider provider(std::string id, std::string name, std::optional<models::Usize> sort_index = {},
                          std::optional<std::int64_t> created_at = {}) {
  models::Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.sort_index = sort_index;
  p.created_at = created_at;
  return p;
}

std::vector<std::string> names(const std::vector<models::Provider>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

TEST(TrayProviders, SortIndexFirstThenNamesWithoutCreationTimeThenCreationTime) {
  std::vector<models::Provider> ps = {provider("1", "two", 2), provider("2", "created", {}, 5),
                                      provider("3", "b"), provider("4", "a"), provider("5", "one", 1)};
  sort_tray_providers(ps);
  EXPECT_EQ(names(ps), (std::vector<std::string>{"one", "two", "a", "b", "created"}));
}

TEST(TrayProviders, DetailIsTheNotesFirstLineElseTheWebsiteHost) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<std::string> website;
    std::optional<std::string> detail;
  };
  for (const Case& c : {Case{"first line\r\nsecond", "https://x.test", "first line"},
                        Case{"\nhidden", "https://host.test:8443/path?q=1", "host.test:8443"},
                        Case{std::string(30, 'n'), std::nullopt, std::string(23, 'n') + "…"},
                        Case{std::nullopt, std::nullopt, std::nullopt}}) {
    models::Provider p = provider("p", "P");
    p.notes = c.notes;
    p.website_url = c.website;
    EXPECT_EQ(tray_provider_entry(AppType::Claude, p).detail, c.detail);
  }
}

TEST(TrayGather, ListsVisibleToolsWithSortedProvidersAndTheLiveFeedback) {
  testing::TempDir home;
  testing::TestAppContext context;
  ASSERT_TRUE(database::dao::save_provider(context->db, AppType::Claude, provider("b", "Beta", 2)));
  ASSERT_TRUE(database::dao::save_provider(context->db, AppType::Claude, provider("a", "Alpha", 1)));
  ASSERT_TRUE(database::dao::set_current_provider_row(context->db, AppType::Claude, "b"));
  TrayNotices notices;
  notices.remember_feedback({FeedbackKind::Added, AppType::Claude, "Beta"});
  notices.record_switch_failure(AppType::Claude, "disk full");
  settings::VisibleApps visible;
  for (std::string_view key : settings::kVisibleAppsKeys) *visible.flag(key) = false;
  visible.claude = true;
  visible.opencode = true;

  auto model = compute_tray_model({.db = context->db,
                                   .home = home.path(),
                                   .app_order = std::vector<std::string>{"opencode"},
                                   .visible_apps = visible,
                                   .notices = notices});
  ASSERT_TRUE(model) << model.error().display();
  ASSERT_EQ(model->apps.size(), 2u);
  // Claude has no listed predecessor, so it goes to the front.
  EXPECT_EQ(model->apps[1].app, AppType::OpenCode);
  EXPECT_EQ(model->apps[1].route_state, TrayRouteState::Additive);
  const TrayAppEntry& claude = model->apps[0];
  ASSERT_EQ(claude.providers.size(), 2u);
  EXPECT_EQ(claude.providers[0].id, "a");
  EXPECT_EQ(claude.current_provider_id, "b");
  EXPECT_EQ(claude.route_state, TrayRouteState::Direct);
  EXPECT_EQ(model->problems, (std::vector<TrayProblem>{SwitchFailed{"disk full", AppType::Claude}}));
  ASSERT_TRUE(model->feedback);
  EXPECT_EQ(model->menu_providers.size(), 2u);

  const TrayTexts en = tray_texts(TrayLanguage::En, false);
  const auto menu = tray_menu_json(lay_out_tray_menu(en, *model, {}, std::chrono::system_clock::now()));
  EXPECT_EQ(menu.at(0).at("id"), "nav:app:claude:failed");
  bool found = false;
  for (const auto& item : menu) {
    if (item.value("id", "") == "submenu_claude") {
      found = true;
      EXPECT_EQ(item.at("text"), "Claude Code · Beta");
      EXPECT_EQ(item.at("children").at(2).at("checked"), true);  // header, Alpha, Beta
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tallowby::services::tray
