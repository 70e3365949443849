// Mode guards: settling an unfinished write, the official-route refusal, and the provider
// lookups behind a tool's route target.

#include "mode/guards.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/warning_capture.hpp"
#include "mode/journal.hpp"
#include "mode_db_fixture.hpp"
#include "test_dir.hpp"

namespace tallowby::mode {
namespace {

using models::AppType;

class ModeGuards : public testing::ModeDbTest {
 protected:
  // A published journal of Claude that moves `file` from "A0" to "A1" and makes `id` current.
  std::filesystem::path leave_published_journal(const std::string& id) {
    const auto file = home_.path() / "settings.json";
    const auto staged = home_.path() / "settings.json.staged";
    testing::write(file, "A0");
    testing::write(staged, "A1");
    Pending journal{
        "switch",
        {{file.string(), core::fs::sha256_hex("A0"), core::fs::sha256_hex("A1"), staged.string()}},
        new_live_write_context(id),
        true};
    EXPECT_TRUE(set_app_pending(home(), "claude", journal));
    return file;
  }
};

TEST_F(ModeGuards, UnsettledWriteIsCompletedOrRefusedUntilItCanBe) {
  add(AppType::Claude, "b");
  const auto file = leave_published_journal("b");

  // A folder where the target file was: the journal cannot be finished now.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto refused = ensure_no_unsettled_write(db(), home(), AppType::Claude);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "mode.unsettled");
  EXPECT_TRUE(
      refused.error().zh.starts_with("claude 上一次写配置文件的操作没做完，现在也补不完："));
  EXPECT_TRUE(refused.error().en.starts_with(
      "The previous write to claude's config files is unfinished and cannot be completed now: "));
  EXPECT_TRUE(read_app_live_entry(home(), "claude").value().has_value());
  EXPECT_EQ(settings::current_provider_setting(AppType::Claude), std::nullopt);

  std::filesystem::remove(file);
  testing::write(file, "A0");
  ASSERT_TRUE(ensure_no_unsettled_write(db(), home(), AppType::Claude));
  EXPECT_EQ(testing::read(file), "A1");
  EXPECT_EQ(settings::current_provider_setting(AppType::Claude), "b");
  EXPECT_FALSE(read_app_live_entry(home(), "claude").value().has_value());
  // Nothing pending: nothing to do.
  EXPECT_TRUE(ensure_no_unsettled_write(db(), home(), AppType::Claude));
}

TEST(OfficialRouteRefusal, ByToolCategoryAndLogin) {
  auto card = [](std::string id, std::optional<std::string> category, json::Value settings,
                 std::optional<std::string> promotion = std::nullopt) {
    models::Provider p;
    p.id = std::move(id);
    p.category = std::move(category);
    p.settings_config = std::move(settings);
    if (promotion) {
      p.meta.emplace();
      p.meta->partner_promotion_key = promotion;
    }
    return p;
  };
  const json::Value official_login = {{"auth", json::Value::object()}};
  const json::Value own_key = {{"auth", {{"OPENAI_API_KEY", "sk-1"}}}};
  struct Case {
    const char* name;
    AppType app;
    models::Provider provider;
    bool refused;
  };
  const Case cases[] = {
      {"codex official on the login", AppType::Codex, card("o", "official", official_login), false},
      {"codex official with a key", AppType::Codex, card("o", "official", own_key), true},
      {"claude official", AppType::Claude, card("o", "official", json::Value::object()), true},
      {"claude custom", AppType::Claude, card("c", "custom", json::Value::object()), false},
      {"agy google sign-in", AppType::Agy,
       card("g", "custom", json::Value::object(), "google-official"), true},
      {"gemini with the same key", AppType::Gemini,
       card("g", "custom", json::Value::object(), "google-official"), false},
      {"agy other promotion", AppType::Agy,
       card("g", "custom", json::Value::object(), "google-official "), false},
      {"no meta, no category", AppType::Agy, card("n", std::nullopt, json::Value::object()), false},
  };
  for (const auto& c : cases) {
    auto refusal = official_route_refusal(c.app, c.provider);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name;
    if (refusal) {
      EXPECT_EQ(*refusal, kOfficialRouteRefusal);
      EXPECT_EQ(refusal->size(), 99u);
    }
  }
}

TEST_F(ModeGuards, RouteTargetAttachedAndDetached) {
  add(AppType::Claude, "cur");
  add(AppType::Claude, "routed");
  make_current(AppType::Claude, "cur");
  Contract contract;
  contract.version = 1;
  contract.key = "k";

  ModeState attached = proxy("routed");
  attached.contract = contract;
  auto target = route_or_current_provider(db(), AppType::Claude, attached);
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->attached);
  EXPECT_EQ(target->provider->id, "routed");
  EXPECT_EQ(target->contract, contract);

  attached.proxy_route = "deleted";
  target = route_or_current_provider(db(), AppType::Claude, attached);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->provider->id, "cur");
  EXPECT_EQ(target->contract, contract);

  ModeState detached = proxy("routed", false);
  detached.contract = contract;
  target = route_or_current_provider(db(), AppType::Claude, detached);
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->attached);
  EXPECT_EQ(target->provider->id, "cur");
  EXPECT_EQ(target->contract, std::nullopt);

  // A detached tool has no routed provider even with a route stored.
  set_mode(AppType::Claude, detached);
  EXPECT_EQ(routed_provider(db(), home(), AppType::Claude).value(), std::nullopt);
  set_mode(AppType::Claude, proxy("routed"));
  EXPECT_EQ(routed_provider(db(), home(), AppType::Claude).value()->id, "routed");
  EXPECT_TRUE(is_provider_in_use(db(), home(), AppType::Claude, "routed").value());
  EXPECT_TRUE(is_provider_in_use(db(), home(), AppType::Claude, "cur").value());
}

TEST_F(ModeGuards, LookupsAndSmallChecks) {
  add(AppType::Gemini, "g");
  EXPECT_EQ(provider_by_optional_id(db(), AppType::Gemini, std::nullopt), std::nullopt);
  EXPECT_EQ(provider_by_optional_id(db(), AppType::Gemini, "g")->id, "g");
  EXPECT_EQ(provider_by_id(db(), AppType::Gemini, "none").value(), std::nullopt);

  EXPECT_EQ(require_local_routing(AppType::Claude), std::nullopt);
  EXPECT_EQ(require_local_routing(AppType::Hermes), "hermes 不支持本地路由");

  models::Provider placeholder;
  placeholder.id = "p";
  placeholder.settings_config = {{"env", {{"ANTHROPIC_AUTH_TOKEN", "PROXY_MANAGED"}}}};
  tallowby::testing::Warnings warnings;
  EXPECT_EQ(direct_provider_without_placeholder(AppType::Claude, placeholder), std::nullopt);
  EXPECT_EQ(warnings.lines(),
            std::vector<std::string>{"直连供应商 p 的行里带着代理占位符，只清空关键字段"});
  placeholder.settings_config["env"]["ANTHROPIC_AUTH_TOKEN"] = "sk";
  EXPECT_TRUE(direct_provider_without_placeholder(AppType::Claude, placeholder));
}

}  // namespace
}  // namespace tallowby::mode
