// The settings that Codex's files follow, saved through the bridge while Codex is taken over by
// the proxy in the real program: the Aggregation sheet's change rewrites Codex's takeover files
// (a new contract) and stays saved, the Routing sheet's change is saved with Codex still pointed
// at the proxy, and a rewrite that fails rolls the sheet's fields back and answers the sheet's
// failure text.

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/database.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/mock_provider.hpp"

namespace tallowby::e2e {
namespace {

constexpr auto kCodexSettingsStartWait = 20s;
constexpr std::string_view kCodexSettingsKey = "sk-codex-e2e-7c41";

models::Provider codex_card(const std::string& id, const std::string& base,
                            const std::string& model) {
  models::Provider p;
  p.id = id;
  p.name = "Card " + id;
  p.settings_config = json::Value::object();
  p.settings_config["auth"]["OPENAI_API_KEY"] = std::string(kCodexSettingsKey);
  p.settings_config["config"] = "model_provider = \"" + id + "\"\nmodel = \"" + model +
                                "\"\n[model_providers." + id + "]\nname = \"" + id +
                                "\"\nbase_url = \"" + base + "\"\nwire_api = \"responses\"\n";
  return p;
}

class CodexSettingsTakeover : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.home = home_.path() / "home";
    env_.runtime_dir = home_.path() / "run";
    fs::create_directories(env_.home / ".codex");
    fs::create_directories(env_.runtime_dir);
    fs::permissions(env_.runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(env_.app_dir());
    auto db = database::Database::init(
        {.file = env_.app_dir() / "tallowby.db", .watch_connection = false});
    ASSERT_TRUE(db) << db.error().display();
    const std::string base = "http://127.0.0.1:" + std::to_string(mock_.port()) + "/v1";
    ASSERT_TRUE(
        database::dao::save_provider(*db, models::AppType::Codex, codex_card("cx", base, "gpt-x")));
    ASSERT_TRUE(
        database::dao::save_provider(*db, models::AppType::Codex, codex_card("cy", base, "gpt-y")));
    ASSERT_TRUE(database::dao::set_current_provider_row(*db, models::AppType::Codex, "cx"));
    ASSERT_TRUE(save_proxy_on_any_port(*db));
    auto b = start_headless(main_, env_, home_.path(), "codex-settings", kCodexSettingsStartWait);
    ASSERT_TRUE(b.has_value()) << "no bridge.json; stderr:\n" << main_->stderr_text();
    bridge_ = *b;
  }
  fs::path config_toml() const { return env_.home / ".codex" / "config.toml"; }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  json::Value settings() {
    auto s = json::parse(call("get_settings", json::Value::object()).body);
    EXPECT_TRUE(s && s->is_object());
    return s ? *s : json::Value::object();
  }
  // What a sheet sends: the settings it read with its change on top.
  HttpReply save(const json::Value& patch) {
    json::Value next = settings();
    for (const auto& [key, value] : patch.items()) {
      next[key] = value;
    }
    return call("save_settings", {{"settings", next}});
  }
  // The contract Codex's takeover files were last written with.
  std::string contract_key() {
    auto state = json::parse(read_file(env_.app_dir() / "live-state.json"));
    if (!state || !(*state)["apps"].contains("codex") ||
        !(*state)["apps"]["codex"].contains("contract")) {
      return {};
    }
    return (*state)["apps"]["codex"]["contract"]["key"].get<std::string>();
  }

  TempDir home_;
  ProgramEnv env_;
  MockProvider mock_;
  std::unique_ptr<Program> main_;
  BridgeInfo bridge_;
};

TEST_F(CodexSettingsTakeover, TheAggregationAndRoutingSheetsSaveWhileCodexIsTakenOver) {
  ASSERT_EQ(call("set_proxy_takeover_for_app",
                 {{"appType", "codex"}, {"enabled", true}, {"stack", true}, {"route", "cx"}})
                .body,
            "null")
      << main_->stderr_text();
  ASSERT_EQ(call("set_proxy_stack_member",
                 {{"appType", "codex"}, {"providerId", "cy"}, {"enabled", true}})
                .body,
            "null");
  auto status = json::parse(call("get_proxy_status", json::Value::object()).body);
  ASSERT_TRUE(status && (*status)["running"] == true);
  const std::string proxy_url =
      "http://127.0.0.1:" + std::to_string((*status)["port"].get<int>()) + "/v1";
  ASSERT_NE(read_file(config_toml()).find(proxy_url), std::string::npos)
      << read_file(config_toml());
  const std::string before = contract_key();
  ASSERT_FALSE(before.empty());

  // The Aggregation sheet: Codex's takeover files are written again for the new setting.
  const bool classic = settings()["codexStackClassicTools"].get<bool>();
  auto saved = save({{"codexStackClassicTools", !classic}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "true");
  EXPECT_EQ(settings()["codexStackClassicTools"], !classic);
  const std::string after = contract_key();
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
  EXPECT_NE(read_file(config_toml()).find(proxy_url), std::string::npos);
  EXPECT_EQ(read_file(config_toml()).find(kCodexSettingsKey), std::string::npos);

  // The Routing sheet: saved, Codex still pointed at the proxy.
  const bool paused = settings()["codexProxyWithoutOfficialLogin"].get<bool>();
  saved = save({{"codexProxyWithoutOfficialLogin", !paused}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "true");
  EXPECT_EQ(settings()["codexProxyWithoutOfficialLogin"], !paused);
  EXPECT_NE(read_file(config_toml()).find(proxy_url), std::string::npos);

  // A rewrite that cannot be made (the user broke config.toml): the sheet's field goes back,
  // another field of the same save stays saved.
  std::ofstream(config_toml(), std::ios::trunc) << "model = = broken\n";
  const bool switcher = settings()["showProfileSwitcher"].get<bool>();
  saved = save({{"codexStackClassicTools", classic}, {"showProfileSwitcher", !switcher}});
  EXPECT_EQ(saved.status, 400);
  auto text = json::parse(saved.body);
  ASSERT_TRUE(text && text->is_string()) << saved.body;
  EXPECT_TRUE(text->get<std::string>().starts_with(
      "聚合设置未生效（Codex 配置重写失败） (The aggregation setting did not take effect: "
      "rewriting the Codex config failed): "))
      << saved.body;
  EXPECT_EQ(settings()["codexStackClassicTools"], !classic);
  EXPECT_EQ(settings()["showProfileSwitcher"], !switcher);
  EXPECT_EQ(contract_key(), after);
}

}  // namespace
}  // namespace tallowby::e2e
