// The Codex editor against the real Codex writer and files in a temporary home: the view of a
// card (the whole config.toml as Codex would read it after the switch, the login an official
// card brings back, the card's entries that never reach the live file) and the save of the
// current card, which writes the card and the user's edits in one journaled write.

#include <gtest/gtest.h>

#include <filesystem>

#include "services/provider/codex_editor.hpp"
#include "services/provider/editor_save.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/login_stash.hpp"
#include "tools/codex/login_support.hpp"
#include "tools/codex/writers.hpp"
#include "tools/tool_test_files.hpp"
#include "json_text.hpp"

namespace tallowby::services::provider {
namespace {

namespace fs = std::filesystem;
using models::AppType;
using models::EditorSave;
using models::Provider;
using tallowby::testing::FakeTool;
using testing::ServiceTest;

constexpr const char* kCardConfig =
    "model = \"m\"\nmodel_verbosity = \"low\"\nmodel_provider = \"custom\"\n\n"
    "[model_providers.custom]\nname = \"P\"\nbase_url = \"https://p.example/v1\"\n";

Provider codex_card(const std::string& id, const std::string& config,
                    json::Value auth = parse_json(R"({"OPENAI_API_KEY":"sk-1"})")) {
  Provider p;
  p.id = id;
  p.name = "Codex " + id;
  p.settings_config = json::Value{{"auth", std::move(auth)}, {"config", config}};
  return p;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class CodexEditorLive : public ServiceTest {
 protected:
  CodexEditorLive() { ctx().tool_writers[AppType::Codex] = tools::codex::make_writers(deps()); }
  tools::WriterDeps deps() {
    return {.db = ctx().db,
            .home = home(),
            .app_dir = live::home_app_dir(),
            .settings = ctx().settings};
  }
  fs::path config_path() { return home() / ".codex" / "config.toml"; }
  std::string live_config() { return FakeTool::read(config_path()); }
  void write_live(std::string_view text) {
    fs::create_directories(config_path().parent_path());
    tallowby::testing::write_text(config_path(), text);
  }
  // A stored card made current through the writer's own switch.
  void current(const Provider& p) {
    store(AppType::Codex, p);
    ASSERT_TRUE(ctx().tool_writers[AppType::Codex].switch_live(
        {.purpose = tools::LivePurpose::Switch,
         .provider = &p,
         .context = mode::new_live_write_context(p.id)}));
  }
  Result<json::Value> view(const json::Value& settings,
                           std::optional<std::string> category = std::nullopt,
                           std::optional<models::ProviderMeta> meta = std::nullopt) {
    return build_provider_editor_view(ctx(), AppType::Codex, settings, category, std::nullopt,
                                      meta);
  }
};

TEST_F(CodexEditorLive, ViewShowsTheLiveFileAfterTheSwitch) {
  // No config.toml yet: the card's projection alone, without the card's key as the token.
  auto alone = view(codex_card("new", kCardConfig).settings_config);
  ASSERT_TRUE(alone) << alone.error().display();
  const std::string text = (*alone)["settings"]["config"];
  EXPECT_NE(text.find("model = \"m\""), std::string::npos) << text;
  EXPECT_NE(text.find("base_url = \"https://p.example/v1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("experimental_bearer_token"), std::string::npos) << text;
  EXPECT_EQ((*alone)["settings"]["auth"], parse_json(R"({"OPENAI_API_KEY":"sk-1"})"));
  EXPECT_EQ((*alone)["inactive"], json::Value::array());

  // The user's own settings stay; the card's entries the live file lacks are inactive, its own
  // provider tables never.
  write_live("approval_policy = \"never\"\n\n[mcp_servers.web]\ncommand = \"w\"\n");
  const std::string stored = std::string(kCardConfig) +
                             "\n[model_providers.mine]\nname = \"M\"\n"
                             "\n[mcp_servers.docs]\ncommand = \"npx\"\n";
  auto shown = view(codex_card("new", stored).settings_config);
  ASSERT_TRUE(shown) << shown.error().display();
  const std::string with_live = (*shown)["settings"]["config"];
  EXPECT_NE(with_live.find("approval_policy = \"never\""), std::string::npos) << with_live;
  EXPECT_NE(with_live.find("[mcp_servers.web]"), std::string::npos) << with_live;
  EXPECT_EQ(
      json::dump_compact((*shown)["inactive"]),
      R"([{"path":["model_providers","mine"],"value":"[model_providers.mine]\nname = \"M\"\n"},)"
      R"({"path":["mcp_servers","docs"],"value":"[mcp_servers.docs]\ncommand = \"npx\"\n"}])");

  // A custom table that takes the signed-in login and a card without a key: the placeholder the
  // planner needs is shown nowhere.
  auto keyless = view(codex_card("k",
                                 "model_provider = \"custom\"\n[model_providers.custom]\n"
                                 "base_url = \"https://k.example/v1\"\n"
                                 "requires_openai_auth = true\n",
                                 json::Value::object())
                          .settings_config);
  ASSERT_TRUE(keyless) << keyless.error().display();
  EXPECT_EQ(json::dump_compact(*keyless).find(kCodexEditorPlaceholderKey), std::string::npos);

  // A live file that is not TOML gives no view.
  write_live("broken = [");
  auto refused = view(codex_card("new", kCardConfig).settings_config);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("config.toml"), std::string::npos);
}

TEST_F(CodexEditorLive, OfficialViewShowsTheLoginTheSwitchBringsBack) {
  const json::Value login = tools::codex::testing::chatgpt_login("user-1", "ws-1");
  const std::string key = "sub:user-1|account:ws-1";
  tallowby::testing::write_text(
      tools::codex::codex_login_stash_path(live::home_app_dir()),
      json::dump_pretty(json::Value{{"logins", {{key, login}}}, {"last", key}, {"version", 1}}));
  const json::Value official = parse_json(R"({"auth":{},"config":""})");
  auto shown = view(official, "official");
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_TRUE(json::equal((*shown)["settings"]["auth"], login));
  // Nothing was written by the view.
  EXPECT_FALSE(fs::exists(home() / ".codex" / "auth.json"));

  // A card bound to a signed-in account keeps its own auth.
  models::ProviderMeta bound;
  bound.auth_binding = models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount,
                                           .auth_provider = "codex_oauth",
                                           .account_id = "acct-1"};
  auto kept = view(parse_json(R"({"auth":{"mine":1},"config":""})"), "official", bound);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ((*kept)["settings"]["auth"], parse_json(R"({"mine":1})"));
}

// Saving the current card writes the card and the user's edit in one "apply": a value the card
// dropped leaves the live file, the card's key stays the token, the card stays current.
TEST_F(CodexEditorLive, SavingTheCurrentCardWritesCardAndEditsTogether) {
  write_live("approval_policy = \"on-request\"\n");
  current(codex_card("cur", kCardConfig));
  ASSERT_NE(live_config().find("model_verbosity = \"low\""), std::string::npos);
  auto shown = view(row(AppType::Codex, "cur")->settings_config);
  ASSERT_TRUE(shown) << shown.error().display();

  EditorSave save;
  save.base = (*shown)["settings"];
  std::string edited_text = save.base["config"];
  edited_text = replaced(edited_text, "model = \"m\"", "model = \"m2\"");
  edited_text = replaced(edited_text, "model_verbosity = \"low\"\n", "");
  edited_text = replaced(edited_text, "on-request", "never");
  Provider edited = codex_card("cur", edited_text);
  auto saved = update_provider_with_editor(ctx(), AppType::Codex, "cur", edited, save);
  ASSERT_TRUE(saved) << saved.error().display();

  const std::string after = live_config();
  EXPECT_NE(after.find("model = \"m2\""), std::string::npos) << after;
  EXPECT_NE(after.find("approval_policy = \"never\""), std::string::npos) << after;
  EXPECT_NE(after.find("experimental_bearer_token = \"sk-1\""), std::string::npos) << after;
  EXPECT_EQ(after.find("model_verbosity"), std::string::npos) << after;
  const std::string card = row(AppType::Codex, "cur")->settings_config["config"];
  EXPECT_EQ(card.find("approval_policy"), std::string::npos) << card;
  EXPECT_EQ(card.find("model_verbosity"), std::string::npos) << card;
  EXPECT_EQ(pointer(AppType::Codex), "cur");
  EXPECT_EQ(journal(AppType::Codex), std::nullopt);
  EXPECT_EQ(fs::status(config_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CodexEditorLive, AddingAFirstCardSwitchesToIt) {
  write_live("approval_policy = \"on-request\"\n");
  EditorSave save;
  save.base = codex_card("first", "approval_policy = \"on-request\"\n").settings_config;
  Provider added = codex_card("first", replaced(kCardConfig, "model = \"m\"\n",
                                                "model = \"m\"\napproval_policy = \"never\"\n"));
  auto saved = add_provider_with_editor(ctx(), AppType::Codex, added, true, save);
  ASSERT_TRUE(saved) << saved.error().display();
  const std::string after = live_config();
  EXPECT_NE(after.find("approval_policy = \"never\""), std::string::npos) << after;
  EXPECT_NE(after.find("base_url = \"https://p.example/v1\""), std::string::npos) << after;
  EXPECT_EQ(pointer(AppType::Codex), "first");
  EXPECT_EQ(current_row(AppType::Codex), "first");
}

// A value the user edits that another program changed while the editor was open: under
// "refuse" nothing is written and the row goes back to what it was.
TEST_F(CodexEditorLive, ConflictingEditLeavesFileAndRowAsTheyWere) {
  write_live("approval_policy = \"on-request\"\n");
  current(codex_card("cur", kCardConfig));
  auto shown = view(row(AppType::Codex, "cur")->settings_config);
  ASSERT_TRUE(shown) << shown.error().display();
  const std::string theirs = replaced(live_config(), "on-request", "untrusted");
  write_live(theirs);

  EditorSave save;
  save.base = (*shown)["settings"];
  std::string edited_text = save.base["config"];
  edited_text = replaced(edited_text, "model = \"m\"", "model = \"m2\"");
  edited_text = replaced(edited_text, "on-request", "never");
  auto saved = update_provider_with_editor(ctx(), AppType::Codex, "cur",
                                           codex_card("cur", edited_text), save);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("approval_policy"), std::string::npos)
      << saved.error().display();
  EXPECT_EQ(live_config(), theirs);
  const std::string card = row(AppType::Codex, "cur")->settings_config["config"];
  EXPECT_EQ(card, kCardConfig);
  EXPECT_EQ(journal(AppType::Codex), std::nullopt);
}

// A config.toml that does not parse: the editor's view and a switch both refuse it and name the
// line and column of the fault, counted from 1.
TEST_F(CodexEditorLive, UnreadableConfigNamesTheFaultsLineAndColumn) {
  const std::string broken = "model = \"m\"\n\nmodel_verbosity = = \"low\"\n";
  write_live(broken);
  const Provider card = codex_card("c", kCardConfig);
  store(AppType::Codex, card);
  const std::string position = "（第 3 行第 19 列）";
  auto shown = view(card.settings_config);
  auto switched = switch_provider(ctx(), AppType::Codex, "c");
  ASSERT_FALSE(shown);
  ASSERT_FALSE(switched);
  for (const std::string& text : {shown.error().display(), switched.error().display()}) {
    EXPECT_NE(text.find(config_path().string() + position), std::string::npos) << text;
  }
  EXPECT_EQ(live_config(), broken);
}

}  // namespace
}  // namespace tallowby::services::provider
