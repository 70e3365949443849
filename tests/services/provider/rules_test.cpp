// The provider service's rules per tool: what a delete refuses, which card is current, and how
// adds and key changes treat an additive tool's entries.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "services/provider/service.hpp"
#include "services/provider/service_fixture.hpp"

namespace tallowby::services::provider::testing {
namespace {

using tallowby::testing::FakeTool;

constexpr std::string_view kInUse = "无法删除当前正在使用的供应商";
constexpr std::string_view kStackDefault =
    "默认供应商不能移除，请先把别的供应商设为默认 (The default provider cannot be removed; set "
    "another provider as the default first)";

json::Value kimi_oauth_settings() {
  return json::parse(R"({"provider": {"type": "kimi", "oauth": {"key": "acct-1"}}})").value();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(ServiceTest, DeleteRefusesWhatTheToolUsesAndCleansUpTheRest) {
  struct Case {
    const char* name;
    AppType app;
    std::string id;
    std::function<void(ServiceTest&)> setup;
    std::string error;  // "" for success
    bool row_kept;
  };
  std::vector<std::string> cleaned;
  const Case cases[] = {
      {"current Claude card", AppType::Claude, "a",
       [](ServiceTest& t) { t.make_current(AppType::Claude, "a"); }, std::string(kInUse), true},
      {"Claude route target", AppType::Claude, "b",
       [](ServiceTest& t) {
         t.make_current(AppType::Claude, "a");
         t.set_mode(AppType::Claude, "b");
       },
       std::string(kInUse), true},
      {"stack default member", AppType::Claude, "b",
       [](ServiceTest& t) {
         t.set_mode(AppType::Claude, std::nullopt, {"b"});
         t.hooks().remove_stack_member = [](AppType, const std::string&) {
           return std::optional<std::string>(std::string(kStackDefault));
         };
       },
       std::string(kStackDefault), true},
      {"non-current Claude card", AppType::Claude, "b",
       [](ServiceTest& t) { t.make_current(AppType::Claude, "a"); }, "", false},
      {"unreadable current Codex row", AppType::Codex, "a",
       [](ServiceTest& t) {
         t.make_current(AppType::Codex, "a");
         t.break_row("a");
       },
       std::string(kInUse), true},
      // No OpenCode writer is registered: the row goes without reading OpenCode's files.
      {"unreadable OpenCode row", AppType::OpenCode, "a", [](ServiceTest& t) { t.break_row("a"); },
       "", false},
      {"OpenCode card kept out of an unreadable config", AppType::OpenCode, "a",
       [](ServiceTest& t) {
         write_text(t.additive(AppType::OpenCode).providers_file(), "{oops");
         Provider p = card("a");
         ensure_provider_meta(p).live_config_managed = false;
         t.store(AppType::OpenCode, p);
       },
       "", false},
      {"OpenCode card of unknown state, unreadable config", AppType::OpenCode, "a",
       [](ServiceTest& t) { write_text(t.additive(AppType::OpenCode).providers_file(), "{oops"); },
       "fake: providers.json is not valid", true},
      {"WorkBuddy official card", AppType::WorkBuddy, "a",
       [](ServiceTest& t) {
         Provider p = card("a");
         p.category = "official";
         t.store(AppType::WorkBuddy, p);
       },
       "", false},
      {"Kimi OAuth entry", AppType::Kimi, "a",
       [](ServiceTest& t) {
         tools::ToolWriters w;
         w.read_live_providers = []() -> Result<json::Value> {
           json::Value live = json::Value::object();
           live["a"] = kimi_oauth_settings();
           return live;
         };
         t.ctx().tool_writers[AppType::Kimi] = w;
       },
       "无效输入: Manage Kimi official accounts in the Authorization Center", true},
      {"Kimi card signed in elsewhere", AppType::Kimi, "a",
       [&cleaned](ServiceTest& t) {
         tools::ToolWriters w;
         w.read_live_providers = []() -> Result<json::Value> { return json::Value::object(); };
         w.keyed_remove = [](const std::string&, const tools::DatabaseStep& step) {
           return step();
         };
         t.ctx().tool_writers[AppType::Kimi] = w;
         Provider p = card("a");
         p.settings_config = kimi_oauth_settings();
         t.store(AppType::Kimi, p);
         t.hooks().kimi_cleanup_credentials = [&cleaned](const std::string& id,
                                                         const json::Value&) {
           cleaned.push_back(id);
           return std::optional<std::string>("locked");
         };
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    store(c.app, card("a"));
    store(c.app, card("b"));
    c.setup(*this);
    Status deleted = delete_provider(ctx(), c.app, c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(deleted) << deleted.error().display();
    } else {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error().display(), c.error);
    }
    ctx().db.caches().bump_all();
    auto still = database::dao::read_provider_row(ctx().db, c.app, c.id);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->has_value(), c.row_kept);
  }
  EXPECT_EQ(cleaned, std::vector<std::string>{"a"});
}

TEST_F(ServiceTest, CurrentProviderFollowsTheRouteAndCopilotsDefaultModel) {
  tallowby::testing::ScopedEnv copilot_home("COPILOT_HOME", std::nullopt);
  tallowby::testing::ScopedEnv copilot_config("COPILOT_PROVIDERS_CONFIG", std::nullopt);
  store(AppType::Claude, card("a"));
  store(AppType::Claude, card("r"));
  make_current(AppType::Claude, "a");
  EXPECT_EQ(*current_provider(ctx(), AppType::Claude), "a");
  set_mode(AppType::Claude, "r");
  EXPECT_EQ(*current_provider(ctx(), AppType::Claude), "r");
  // Additive tools have no single current card.
  store(AppType::OpenClaw, card("o"));
  make_current(AppType::OpenClaw, "o");
  EXPECT_EQ(*current_provider(ctx(), AppType::OpenClaw), "");
  ctx().tool_writers[AppType::Kimi].live_current_provider = []() -> Result<std::string> {
    return std::string("moon");
  };
  EXPECT_EQ(*current_provider(ctx(), AppType::Kimi), "moon");

  const auto copilot = home() / ".copilot";
  write_text(copilot / "providers.json",
             R"({"providers": [{"name": "key", "type": "openai", "baseUrl": "http://x"}]})");
  struct Case {
    std::optional<std::string> settings;
    std::string current;
  };
  const Case cases[] = {
      {R"({"model": "key/gpt-5"})", "key"},
      {R"({"model": "  key/gpt-5 "})", "key"},
      {R"({"model": "other/gpt-5"})", ""},
      {R"({"model": "gpt-5"})", ""},
      {R"({"model": "/gpt-5"})", ""},
      {std::nullopt, ""},
      {"{not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.value_or("(no file)"));
    std::filesystem::remove(copilot / "settings.json");
    if (c.settings) {
      write_text(copilot / "settings.json", *c.settings);
    }
    auto current = current_provider(ctx(), AppType::Copilot);
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, c.current);
  }
}

TEST_F(ServiceTest, AdditiveAddsAndKeyChangesFollowTheEntryInTheToolsFile) {
  const AppType app = AppType::OpenClaw;
  FakeTool& tool = additive(app);
  auto entries = [&] { return ctx().tool_writers[app].read_live_providers().value(); };

  ASSERT_TRUE(add_provider(ctx(), app, card("kept-out"), false));
  EXPECT_EQ(row(app, "kept-out")->meta->live_config_managed, false);
  EXPECT_FALSE(std::filesystem::exists(tool.providers_file()));

  ASSERT_TRUE(add_provider(ctx(), app, card("live")));
  EXPECT_EQ(row(app, "live")->meta->live_config_managed, true);
  EXPECT_EQ(entries()["live"], card("live").settings_config);

  auto renamed_live = update_provider(ctx(), app, "live", card("live-2"));
  ASSERT_FALSE(renamed_live);
  EXPECT_EQ(renamed_live.error().display(),
            "Provider key cannot be changed after the provider has been added to the app config");

  auto onto_existing = update_provider(ctx(), app, "kept-out", card("live"));
  ASSERT_FALSE(onto_existing);
  EXPECT_EQ(onto_existing.error().display(), "Provider 'live' already exists in app 'openclaw'");

  ASSERT_TRUE(settings::set_current_provider(app, "kept-out"));
  ASSERT_TRUE(update_provider(ctx(), app, "kept-out", card("renamed")));
  EXPECT_FALSE(row(app, "kept-out"));
  EXPECT_EQ(row(app, "renamed")->meta->live_config_managed, false);
  EXPECT_EQ(pointer(app), "renamed");

  // Switched tools keep their ids.
  switched(AppType::Claude);
  store(AppType::Claude, card("c"));
  auto switched_rename = update_provider(ctx(), AppType::Claude, "c", card("d"));
  ASSERT_FALSE(switched_rename);
  EXPECT_EQ(switched_rename.error().display(),
            "Only additive-mode providers support changing provider key");
}

// A switched tool: the first card becomes current and is written; a second one only stored.
TEST_F(ServiceTest, OnlyTheFirstCardOfASwitchedToolIsWrittenOnAdd) {
  const AppType app = AppType::Gemini;
  FakeTool& tool = switched(app);
  ASSERT_TRUE(add_provider(ctx(), app, card("first")));
  EXPECT_EQ(current_row(app), "first");
  const std::string written = FakeTool::read(tool.config_file());
  ASSERT_TRUE(add_provider(ctx(), app, card("second")));
  EXPECT_EQ(current_row(app), "first");
  EXPECT_EQ(FakeTool::read(tool.config_file()), written);
  EXPECT_EQ(tool.writes(), 1);
  // Editing a card that is not current writes only its row.
  ASSERT_TRUE(update_provider(ctx(), app, std::nullopt, card("second", "v2")));
  EXPECT_EQ(tool.writes(), 1);
  EXPECT_EQ(row(app, "second")->settings_config["key"], "v2");
}

// Editing the official Codex card drops the legacy `custom` entry that only re-declared
// OpenAI's own service; other cards keep their config text as sent.
TEST_F(ServiceTest, EditingTheOfficialCodexCardDropsTheLegacyCustomEntry) {
  const AppType app = AppType::Codex;
  switched(app);
  store(app, card("current"));
  make_current(app, "current");
  const std::string legacy =
      "model = \"gpt-5\"\nmodel_provider = \"custom\"\n\n[model_providers.custom]\nname = "
      "\"OpenAI\"\nrequires_openai_auth = true\nsupports_websockets = true\nwire_api = "
      "\"responses\"\n";
  for (const bool official : {true, false}) {
    Provider p = card(official ? "codex-official" : "custom-card");
    if (official) {
      p.category = "official";
    }
    p.settings_config["config"] = legacy;
    p.settings_config["auth"] = json::Value::object();
    store(app, p);
    auto updated = update_provider(ctx(), app, std::nullopt, p);
    ASSERT_TRUE(updated) << updated.error().display();
    const std::string stored = row(app, p.id)->settings_config["config"].get<std::string>();
    EXPECT_EQ(stored.find("model_provider") == std::string::npos, official) << stored;
    EXPECT_NE(stored.find("model = \"gpt-5\""), std::string::npos) << stored;
  }
}

}  // namespace
}  // namespace tallowby::services::provider::testing

namespace tallowby::services::provider::testing {
namespace {

// Account-backed tools list what their own files hold: new entries become stored cards, stored
// cards follow the file or are marked as kept out of it.
TEST_F(ServiceTest, ListingMergesTheToolsOwnEntries) {
  const AppType app = AppType::Mcode;
  json::Value live = json::parse(R"({"user-added": {"name": "Mine", "base_url": "http://u"},
                                     "stored": {"name": "Renamed", "base_url": "http://s2"}})")
                         .value();
  tools::ToolWriters w;
  w.read_live_providers = [&]() -> Result<json::Value> { return live; };
  ctx().tool_writers[app] = w;
  store(app, card("stored"));
  store(app, card("gone"));

  auto listed = list_providers(ctx(), app);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> ids;
  for (const auto& [id, p] : *listed) {
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"gone", "stored", "user-added"}));
  const auto added = row(app, "user-added");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->name, "Mine");
  EXPECT_EQ(added->meta->live_config_managed, true);
  EXPECT_EQ(row(app, "stored")->settings_config, live["stored"]);
  EXPECT_EQ(row(app, "stored")->name, "Renamed");
  EXPECT_EQ(row(app, "gone")->meta->live_config_managed, false);

  // A file that cannot be read fails the listing.
  ctx().tool_writers[app].read_live_providers = []() -> Result<json::Value> {
    return fail(AppError::message("config.yaml unreadable"));
  };
  auto failed = list_providers(ctx(), app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "config.yaml unreadable");
}

// Copilot cards saved as COPILOT_PROVIDER_* variables are listed in the providers-file form, so a
// card whose entry is in providers.json follows it like any other; official cards keep their form.
TEST_F(ServiceTest, CopilotListingReadsCardsSavedAsVariables) {
  tallowby::testing::ScopedEnv copilot_home{"COPILOT_HOME", (home() / "copilot").string()};
  tallowby::testing::ScopedEnv providers_file{"COPILOT_PROVIDERS_CONFIG", std::nullopt};
  write_text(home() / "copilot" / "providers.json", R"({
    "providers": [{"name": "env-card", "type": "openai", "baseUrl": "https://live.example/v1",
                   "apiKey": "sk-live"}],
    "models": [{"id": "m-live", "provider": "env-card"}]})");
  auto env_card = [](const std::string& id, const char* settings) {
    Provider p = card(id);
    p.settings_config = json::parse(settings).value();
    return p;
  };
  const AppType app = AppType::Copilot;
  store(app, env_card("env-card", R"({"env": {"COPILOT_PROVIDER_BASE_URL": "https://e.example/v1",
      "COPILOT_PROVIDER_API_KEY": "sk-e", "COPILOT_MODEL": "m-e"}, "reasoningEffort": "high"})"));
  store(app, env_card("env-only", R"({"env": {"COPILOT_PROVIDER_BASE_URL": "https://o.example/v1",
      "COPILOT_MODEL": "m-o"}})"));
  Provider official =
      env_card("official", R"({"env": {"COPILOT_PROVIDER_BASE_URL": "https://x"}})");
  official.category = "official";
  store(app, official);

  auto listed = list_providers(ctx(), app);
  ASSERT_TRUE(listed) << listed.error().display();

  const auto in_file = row(app, "env-card");
  ASSERT_TRUE(in_file);
  EXPECT_EQ(
      json::dump_compact(in_file->settings_config),
      R"({"provider":{"type":"openai","baseUrl":"https://live.example/v1","apiKey":"sk-live"},)"
      R"("models":[{"id":"m-live"}],"reasoningEffort":"high"})");
  EXPECT_EQ(in_file->meta->live_config_managed, true);

  const auto not_in_file = row(app, "env-only");
  ASSERT_TRUE(not_in_file);
  EXPECT_EQ(json::dump_compact(not_in_file->settings_config),
            R"({"provider":{"baseUrl":"https://o.example/v1"},"models":[{"id":"m-o"}]})");
  EXPECT_EQ(not_in_file->meta->live_config_managed, false);

  EXPECT_EQ(row(app, "official")->settings_config, official.settings_config);
}

}  // namespace
}  // namespace tallowby::services::provider::testing
