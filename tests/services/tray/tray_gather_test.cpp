/*
 * Checks the way from stored provider cards to the finished tray menu. The first tests hand cards
 * straight to the sorting, detail and filter functions. The gather tests save providers and a
 * current row or a live state, then pass database, home directory, notices and visible tools to
 * compute_tray_model and inspect the result, once also as laid-out menu JSON. A model reflects
 * what was stored when it was gathered, so the saves come first and a later change needs another
 * gather.
 */
#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "services/tray/entries.hpp"
#include "services/tray/gather.hpp"
#include "services/tray/menu_json.hpp"
#include "services/tray/texts.hpp"
#include "database/dao/profiles.hpp"
#include "database/dao/settings_keys.hpp"
#include "mode/live_state.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/test_app_context.hpp"
#include "tray_cards.hpp"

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

// Indexes 1 and 2 come first, so "one" precedes "two" although it was added last. Of the three
// cards without an index, "a" and "b" also lack a creation time and are ordered by name; "created"
// carries the time 5 and goes behind them.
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
  // Row by row: the notes win over the website, and the cut falls before the carriage return. An
  // empty first line counts as no notes, and the host used instead keeps its port but loses path
  // and query. Thirty characters shrink to 23 plus an ellipsis, 24 in all. With neither field
  // there is no detail, rather than an empty one.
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

TEST(TrayProviders, AnOfficialClaudeCardShowsItsSignedInAccount) {
  models::Provider p = provider("p", "P");
  p.category = "official";
  p.website_url = "https://claude.example";
  p.meta.emplace();
  p.meta->auth_binding = models::AuthBinding{models::AuthBindingSource::ManagedAccount,
                                             "claude_official", " acc "};
  // The binding's id is padded with spaces and so is the label, so both the match with the key
  // "acc" and the bare text expected below depend on trimming.
  const TrayAccountLabels labels{.claude = {{"acc", " me@example.com "}}};
  EXPECT_EQ(tray_provider_entry(AppType::Claude, p, labels).detail, "me@example.com");
  // A bound account no store knows falls through to the website.
  EXPECT_EQ(tray_provider_entry(AppType::Claude, p, {}).detail, "claude.example");
  EXPECT_TRUE(tray_provider_entry(AppType::Claude, p, {}).official_login);
  EXPECT_TRUE(tray_provider_entry(AppType::Claude, p, {}).not_routable);
}

TEST(TrayProviders, QoderKeepsOnlyTheOfficialCardsOfTheEditionsAccounts) {
  std::vector<models::Provider> ps = {provider("qoder-official-1", "One"),
                                      provider("qoder-official-2", "Two"), provider("k", "Key")};
  ps[0].category = ps[1].category = "official";
  // The list holds bare account ids: "2" keeps qoder-official-2, and qoder-official-1 goes because
  // "1" is absent. "k" has no official category and stays although nothing in the list names it.
  filter_qoder_providers(ps, {"2"});
  EXPECT_EQ(names(ps), (std::vector<std::string>{"Two", "Key"}));
}

TEST(TrayGather, ListsVisibleToolsWithSortedProvidersAndTheLiveFeedback) {
  testing::TempDir home;
  testing::TestAppContext context;
  // Beta is saved first but carries the higher index, so finding Alpha at position 0 shows that
  // gathering sorts. Beta is also the current card, which keeps "current" and "first" from being
  // confused.
  ASSERT_TRUE(database::dao::save_provider(context->db, AppType::Claude, provider("b", "Beta", 2)));
  ASSERT_TRUE(database::dao::save_provider(context->db, AppType::Claude, provider("a", "Alpha", 1)));
  ASSERT_TRUE(database::dao::set_current_provider_row(context->db, AppType::Claude, "b"));
  TrayNotices notices;
  notices.remember_feedback({FeedbackKind::Added, AppType::Claude, "Beta"});
  notices.record_switch_failure(AppType::Claude, "disk full");
  settings::VisibleApps visible;
  // Other tools are shown by default, so all flags are cleared before the two wanted ones are set;
  // in the reverse order this loop would hide those as well.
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
    // value() supplies an empty id for entries without one, where at() would throw and end the
    // test.
    if (item.value("id", "") == "submenu_claude") {
      found = true;
      EXPECT_EQ(item.at("text"), "Claude Code · Beta");
      EXPECT_EQ(item.at("children").at(2).at("checked"), true);  // header, Alpha, Beta
    }
  }
  EXPECT_TRUE(found);
}

// The quota line under each tool's current card comes from the cached quota of what the card
// signs in with: a Codex, xAI or Antigravity account, or Antigravity's own sign-in.
TEST(TrayGather, TheQuotaLineOfEachAccountKindComesFromItsCachedQuota) {
  struct Case {
    AppType app;
    Card card;
    // The setter that fills the account's slot. Null marks the case that uses the tool's own
    // sign-in, whose quota is cached by tool instead of by account id.
    void (provider::UsageCache::*store)(std::string, models::SubscriptionQuota);
    std::string account;
  };
  const TrayTexts en = tray_texts(TrayLanguage::En, false);
  for (const Case& c : {
           Case{AppType::Codex,
                {.id = "codex-official", .category = "official",
                 .binding = {{"codex_oauth", "acc-c"}}},
                &provider::UsageCache::cache_codex_oauth_quota, "acc-c"},
           Case{AppType::GrokBuild,
                {.category = "official", .binding = {{"xai_oauth", "acc-x"}}},
                &provider::UsageCache::cache_xai_oauth_quota, "acc-x"},
           Case{AppType::Agy,
                {.category = "official", .binding = {{"agy_oauth", "acc-a"}}},
                &provider::UsageCache::cache_agy_account_quota, "acc-a"},
           Case{AppType::Agy, {.category = "official"}, nullptr, ""},
       }) {
    // Home, database and cache are new for each case. Agy occurs twice, and a quota left over from
    // its account case could otherwise hide a missing lookup in the other.
    testing::TempDir home;
    testing::TestAppContext context;
    models::Provider p = card(c.card);
    ASSERT_TRUE(database::dao::save_provider(context->db, c.app, p));
    ASSERT_TRUE(database::dao::set_current_provider_row(context->db, c.app, p.id));
    provider::UsageCache cache;
    // The cached figure is the used share, so 10 reads as 90% left. The second account is 90 used:
    // picking the wrong slot would give 10% left and fail.
    if (c.store != nullptr) {
      (cache.*c.store)(c.account, weekly_quota(10));
      (cache.*c.store)("someone-else", weekly_quota(90));
    } else {
      cache.cache_subscription_quota(c.app, weekly_quota(10));
    }
    settings::VisibleApps visible;
    for (std::string_view key : settings::kVisibleAppsKeys) *visible.flag(key) = false;
    *visible.flag(models::app_type_id(c.app)) = true;
    TrayNotices notices;
    auto model = compute_tray_model({.db = context->db,
                                     .home = home.path(),
                                     .app_order = std::nullopt,
                                     .visible_apps = visible,
                                     .notices = notices,
                                     .usage_cache = &cache,
                                     .texts = &en});
    ASSERT_TRUE(model) << model.error().display();
    ASSERT_EQ(model->apps.size(), 1u) << models::app_type_id(c.app);
    const TrayQuotaDisplay& quota = model->apps[0].quota;
    ASSERT_EQ(quota.kind, TrayQuotaDisplay::Kind::Lines) << models::app_type_id(c.app);
    ASSERT_EQ(quota.lines.size(), 1u);
    EXPECT_EQ(quota.lines[0].text, "Weekly 90% left") << models::app_type_id(c.app);
  }
}

}  // namespace
}  // namespace tallowby::services::tray

namespace tallowby::services::tray {
namespace {

// Claude and Codex routed through the proxy (Codex aggregated), Gemini direct; three projects.
class TrayGatherRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    mode::LiveState live;
    live.apps["claude"].mode = models::LiveMode::Proxy;
    live.apps["codex"].mode = models::LiveMode::Proxy;
    live.apps["codex"].stack.enabled = true;
    // "gone" has no provider row. It stays in the stack all the same, and the model is expected to
    // report the members as they were saved.
    live.apps["codex"].stack.members = {"c1", "gone"};
    ASSERT_TRUE(mode::save_live_state(home_.path(), live));
    for (AppType app : {AppType::Claude, AppType::Codex, AppType::Gemini}) {
      ASSERT_TRUE(database::dao::save_provider(context_->db, app, provider("c1", "One")));
    }
    for (const char* id : {"p1", "p2", "p3"}) {
      ASSERT_TRUE(database::dao::save_profile(context_->db, {.id = id, .name = id, .payload = "{}"}));
    }
    ASSERT_TRUE(database::dao::set_current_profile_id(context_->db, "codex", "p2"));
    for (std::string_view key : settings::kVisibleAppsKeys) *visible_.flag(key) = false;
    visible_.claude = visible_.codex = visible_.gemini = true;
  }

  // Each call builds a new model from the stored state and from notices_ as it stands at that
  // moment, so a test can change a notice between two calls and compare. The running state is
  // passed in, so no routing service has to be started.
  Result<TrayModel> gather(std::optional<bool> running) {
    return compute_tray_model({.db = context_->db,
                               .home = home_.path(),
                               .app_order = std::nullopt,
                               .visible_apps = visible_,
                               .notices = notices_,
                               .proxy_running = running,
                               .show_profile_switcher = true});
  }

  testing::TempDir home_;
  testing::TestAppContext context_;
  TrayNotices notices_;
  settings::VisibleApps visible_;
};

TEST_F(TrayGatherRouting, AStoppedRoutingServiceIsOneProblemOnceTheStartupRecoveryFinished) {
  auto before = gather(false);
  ASSERT_TRUE(before) << before.error().display();
  // Claude is in proxy mode and the service is stopped, yet nothing is reported: until the startup
  // reconnects have been reported, a stopped service is not held against a tool.
  EXPECT_TRUE(before->problems.empty());
  EXPECT_FALSE(before->apps[0].needs_route);

  // An empty report is enough; it says that the recovery is over, not that something failed.
  notices_.report_startup_reconnects({});
  auto model = gather(false);
  ASSERT_TRUE(model) << model.error().display();
  ASSERT_EQ(model->apps.size(), 3u);
  const TrayAppEntry& claude = model->apps[0];
  const TrayAppEntry& codex = model->apps[1];
  const TrayAppEntry& gemini = model->apps[2];
  // The state follows the saved live mode, not the service, so Claude still counts as routing
  // while the proxy is down.
  EXPECT_EQ(claude.route_state, TrayRouteState::Routing);
  EXPECT_EQ(codex.route_state, TrayRouteState::Aggregation);
  EXPECT_EQ(codex.stack_members, (std::vector<std::string>{"c1", "gone"}));
  EXPECT_EQ(gemini.route_state, TrayRouteState::Direct);
  EXPECT_TRUE(claude.needs_route && claude.needs_attention);
  EXPECT_TRUE(codex.needs_route);
  EXPECT_FALSE(gemini.needs_route);
  // Claude and Codex both need the route, but one stopped service gives one problem, not one per
  // tool.
  ASSERT_EQ(model->problems.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ProxyDown>(model->problems[0]));
  EXPECT_FALSE(model->quit_stops_routing);

  auto running = gather(true);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->problems.empty());
  EXPECT_TRUE(running->quit_stops_routing);
}

TEST_F(TrayGatherRouting, ProjectsAreListedForTheThreeProjectToolsOnly) {
  auto model = gather(true);
  ASSERT_TRUE(model) << model.error().display();
  // Gemini has no list at all, although the switcher was asked for. Having projects is separate
  // from having chosen one: the choice is kept per scope, so Codex reports p2 and Claude nothing.
  ASSERT_TRUE(model->apps[0].profiles);
  EXPECT_EQ(model->apps[0].profiles->size(), 3u);
  EXPECT_EQ(model->apps[0].profile_scope, "claude");
  EXPECT_EQ(model->apps[0].current_profile_id, std::nullopt);
  EXPECT_EQ(model->apps[1].current_profile_id, "p2");
  EXPECT_FALSE(model->apps[2].profiles);
}

}  // namespace
}  // namespace tallowby::services::tray
