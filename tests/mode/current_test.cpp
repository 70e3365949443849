// Mode queries: proxy flags from one read of live-state.json, the routed provider and the
// effective current provider.

#include "mode/current.hpp"

#include <gtest/gtest.h>

#include "core/warning_capture.hpp"
#include "database/dao/failover.hpp"
#include "mode_db_fixture.hpp"

namespace tallowby::mode {
namespace {

using models::AppType;

class ModeQueries : public testing::ModeDbTest {};

TEST_F(ModeQueries, ProxyFlagsOnlyForToolsWithAModeState) {
  // An OpenCode entry in proxy mode is ignored: OpenCode has no mode state.
  set_mode(AppType::OpenCode, proxy("x"));
  set_mode(AppType::Agy, proxy(std::nullopt));
  set_mode(AppType::Claude, proxy(std::nullopt));
  EXPECT_FALSE(is_proxy_mode(home(), AppType::OpenCode));
  EXPECT_TRUE(app_mode_state(home(), AppType::OpenCode).is_default());
  EXPECT_TRUE(is_proxy_mode(home(), AppType::Agy));

  const std::array<bool, 6> expected = {true, false, false, false, false, true};
  EXPECT_EQ(proxy_mode_flags(home()), expected);
  const auto all = proxy_mode_flags_all(home());
  EXPECT_FALSE(all[static_cast<std::size_t>(AppType::OpenCode)]);
  EXPECT_TRUE(all[static_cast<std::size_t>(AppType::Agy)]);
  EXPECT_EQ(any_app_in_proxy_mode(home()), AppType::Claude);
}

TEST_F(ModeQueries, UnreadableStateFileIsDirectWithAWarning) {
  std::filesystem::create_directories(live_state_path(home()));  // a folder cannot be read
  tallowby::testing::Warnings warnings;
  EXPECT_EQ(proxy_mode_flags(home()), (std::array<bool, 6>{}));
  EXPECT_FALSE(is_proxy_mode(home(), AppType::Codex));
  EXPECT_EQ(any_app_in_proxy_mode(home()), std::nullopt);
  ASSERT_GE(warnings.lines().size(), 2u);
  EXPECT_TRUE(warnings.lines()[0].starts_with("读取模式状态失败，按直连处理: "));
  EXPECT_TRUE(warnings.lines()[1].starts_with("读取 codex 的模式状态失败，按直连处理: "));
}

TEST_F(ModeQueries, RouteToADeletedProviderFallsBackToTheSettingsPointer) {
  add(AppType::Claude, "a");
  make_current(AppType::Claude, "a");
  set_mode(AppType::Claude, proxy("gone"));
  tallowby::testing::Warnings warnings;
  EXPECT_EQ(routed_provider_id(db(), home(), AppType::Claude).value(), std::nullopt);
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(warnings.lines()[0], "claude 的代理路由 gone 在数据库中不存在，按直连指针处理");
  auto effective = effective_current_provider(db(), home(), AppType::Claude);
  ASSERT_TRUE(effective && *effective);
  EXPECT_EQ((*effective)->id, "a");
  EXPECT_TRUE(is_proxy_mode(home(), AppType::Claude));
}

TEST_F(ModeQueries, CurrentProviderRulesWithAndWithoutARoute) {
  add(AppType::Codex, "a");
  add(AppType::Codex, "b");
  add(AppType::Codex, "c");
  make_current(AppType::Codex, "a");
  set_mode(AppType::Codex, proxy("b"));

  EXPECT_EQ(current_provider_id_for_app(db(), home(), AppType::Codex, true).value(), "b");
  EXPECT_EQ(current_provider_id_for_app(db(), home(), AppType::Codex, false).value(), "a");
  EXPECT_EQ(current_provider_for_app(db(), AppType::Codex).value()->id, "a");
  EXPECT_EQ(effective_current_provider(db(), home(), AppType::Codex).value()->id, "b");
  struct Case {
    const char* id;
    bool current;
  };
  for (const Case& c : {Case{"a", true}, Case{"b", true}, Case{"c", false}}) {
    EXPECT_EQ(is_current_provider(db(), home(), AppType::Codex, c.id).value(), c.current) << c.id;
  }
}

TEST_F(ModeQueries, StaleSettingsPointerGivesTheDatabaseCurrentRow) {
  add(AppType::Gemini, "a");
  make_current(AppType::Gemini, "a");
  ASSERT_TRUE(settings::set_current_provider(AppType::Gemini, std::string("deleted")));
  EXPECT_EQ(effective_current_provider_id(db(), AppType::Gemini).value(), "a");
  EXPECT_EQ(settings::current_provider_setting(AppType::Gemini), std::nullopt);
}

// The proxy's routing read: the full form takes the route (in proxy mode), else the settings'
// pointer, else the database's current row, with the queue as full records; the simple form is
// the effective current provider alone.
TEST_F(ModeQueries, ProviderSnapshotForTheProxysRouting) {
  for (const char* id : {"a", "b", "c", "q1", "q2"}) {
    add(AppType::Claude, id, json::Value{{"env", {{"ANTHROPIC_AUTH_TOKEN", id}}}});
  }
  make_current(AppType::Claude, "a");
  ASSERT_TRUE(database::dao::set_failover_queued(db(), AppType::Claude, "q2"));
  ASSERT_TRUE(database::dao::set_failover_queued(db(), AppType::Claude, "q1"));
  auto ids = [](const std::vector<models::Provider>& queue) {
    std::vector<std::string> out;
    for (const auto& p : queue) {
      out.push_back(p.id);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::optional<ModeState> mode;
    const char* full_current;
    const char* simple_current;
  };
  const Case cases[] = {
      {"direct", std::nullopt, "a", "a"},
      {"routed", proxy("b"), "b", "b"},
      {"routed to a deleted card", proxy("gone"), "a", "a"},
      {"direct with a remembered route", ModeState{.proxy_route = "b"}, "a", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_mode(AppType::Claude, c.mode.value_or(ModeState{}));
    auto full = provider_snapshot_for_app(db(), home(), AppType::Claude, true);
    ASSERT_TRUE(full) << full.error().display();
    ASSERT_TRUE(full->current);
    EXPECT_EQ(full->current->id, c.full_current);
    EXPECT_EQ(full->current->settings_config["env"]["ANTHROPIC_AUTH_TOKEN"], c.full_current);
    EXPECT_EQ(ids(full->failover_queue), (std::vector<std::string>{"q1", "q2"}));
    EXPECT_EQ(full->failover_queue[0].settings_config["env"]["ANTHROPIC_AUTH_TOKEN"], "q1");
    auto simple = provider_snapshot_for_app(db(), home(), AppType::Claude, false);
    ASSERT_TRUE(simple);
    ASSERT_TRUE(simple->current);
    EXPECT_EQ(simple->current->id, c.simple_current);
    EXPECT_TRUE(simple->failover_queue.empty());
  }
  // Without any current provider both forms answer none.
  add(AppType::Gemini, "g");
  set_mode(AppType::Claude, ModeState{});
  auto none = provider_snapshot_for_app(db(), home(), AppType::Gemini, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->current);
  EXPECT_FALSE(provider_snapshot_for_app(db(), home(), AppType::Gemini, false)->current);
}

}  // namespace
}  // namespace tallowby::mode
