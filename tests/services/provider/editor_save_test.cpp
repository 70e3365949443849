// Editor saves with fake editor members: the order of merge, row and live write, the roll-back
// of a failed write, the journal that keeps the row, the migration token, and the view refusal.

#include "services/provider/editor_save.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "services/provider/service_fixture.hpp"
#include "tools/codex/writers.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/gemini/writers.hpp"
#include "json_text.hpp"

namespace tallowby::services::provider {
namespace {

using models::AppType;
using models::EditorSave;
using models::Provider;
using tallowby::testing::FakeFailAt;
using testing::ServiceTest;

Provider gemini_card(const std::string& id, const std::string& key) {
  Provider p;
  p.id = id;
  p.name = "Gemini " + id;
  p.settings_config = json::Value::object();
  p.settings_config["env"] = json::Value::object();
  p.settings_config["env"]["GEMINI_API_KEY"] = key;
  return p;
}

std::string key_of(const std::optional<Provider>& p) {
  return p ? p->settings_config["env"]["GEMINI_API_KEY"].get<std::string>() : "(none)";
}

class EditorSaveTest : public ServiceTest {
 protected:
  enum class WriteFault { None, Fails, LeavesJournal };

  // A Gemini tool whose editor members record what they were given.
  void fake_gemini_editor() {
    auto& tool = switched(AppType::Gemini);
    tools::ToolEditor editor;
    editor.merge = [this](const tools::EditorMergeInput& in) -> Result<tools::EditorMerge> {
      log.push_back("merge stored=" +
                    (in.stored ? (*in.stored)["env"]["GEMINI_API_KEY"].get<std::string>()
                               : std::string("-")));
      json::Value merged = *in.edited;
      merged["merged"] = true;
      return tools::EditorMerge{std::move(merged), std::string("changes")};
    };
    editor.write_live = [this, &tool](const tools::EditorWrite& w) -> Status {
      const auto stored = row(AppType::Gemini, "g1");
      log.push_back(fmt::format("write provider={} first={} row={} changes={}",
                                w.provider ? w.provider->id : "-", w.first, key_of(stored),
                                std::any_cast<std::string>(*w.changes)));
      switch (fault) {
        case WriteFault::Fails:
          return fail(AppError::message("fake: live write failed"));
        case WriteFault::LeavesJournal:
          tool.fail_next(FakeFailAt::AfterFirstMove);
          return tool.switched_writers().switch_live(
              {.purpose = tools::LivePurpose::Apply, .provider = w.provider, .context = {}});
        case WriteFault::None:
          break;
      }
      return {};
    };
    ctx().tool_writers[AppType::Gemini].editor = std::move(editor);
  }

  EditorSave editor_save() {
    EditorSave save;
    save.base = parse_json(R"({"env":{}})");
    return save;
  }

  std::vector<std::string> log;
  WriteFault fault = WriteFault::None;
};

TEST_F(EditorSaveTest, UpdateOfTheCurrentCardMergesStoresThenWrites) {
  fake_gemini_editor();
  store(AppType::Gemini, gemini_card("g1", "old"));
  make_current(AppType::Gemini, "g1");
  auto saved = update_provider_with_editor(ctx(), AppType::Gemini, std::nullopt,
                                           gemini_card("g1", "new"), editor_save());
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "merge stored=old", "write provider=g1 first=false row=new changes=changes"}));
  EXPECT_EQ(row(AppType::Gemini, "g1")->settings_config["merged"], true);
}

TEST_F(EditorSaveTest, AddFormWritesAFirstCardAsCurrentAndOtherwiseOnlyTheChanges) {
  fake_gemini_editor();
  ASSERT_TRUE(add_provider_with_editor(ctx(), AppType::Gemini, gemini_card("g1", "a"), true,
                                       editor_save()));
  make_current(AppType::Gemini, "g1");
  ASSERT_TRUE(add_provider_with_editor(ctx(), AppType::Gemini, gemini_card("g2", "b"), true,
                                       editor_save()));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], "write provider=g1 first=true row=a changes=changes");
  EXPECT_EQ(log[3], "write provider=- first=false row=a changes=changes");
  // A Gemini add through the editor turns the common snippet on.
  EXPECT_EQ(row(AppType::Gemini, "g2")->meta->common_config_enabled, true);
}

TEST_F(EditorSaveTest, ClaudeAddBecomesCurrentOnlyWithoutACurrentCard) {
  switched(AppType::Claude);
  std::vector<std::string> writes;
  tools::ToolEditor editor;
  editor.merge = [](const tools::EditorMergeInput& in) -> Result<tools::EditorMerge> {
    return tools::EditorMerge{*in.edited, {}};
  };
  editor.write_live = [&](const tools::EditorWrite& w) -> Status {
    writes.push_back(fmt::format("{}:{}:{}", w.provider ? w.provider->id : "-", w.first,
                                 w.previous ? w.previous->id : "-"));
    return {};
  };
  ctx().tool_writers[AppType::Claude].editor = editor;
  auto claude_card = [](const std::string& id) {
    Provider p = testing::card(id);
    p.settings_config = parse_json(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk"}})");
    return p;
  };
  ASSERT_TRUE(
      add_provider_with_editor(ctx(), AppType::Claude, claude_card("a"), true, editor_save()));
  make_current(AppType::Claude, "a");
  ASSERT_TRUE(
      add_provider_with_editor(ctx(), AppType::Claude, claude_card("b"), true, editor_save()));
  ASSERT_TRUE(
      update_provider_with_editor(ctx(), AppType::Claude, "a", claude_card("a"), editor_save()));
  EXPECT_EQ(writes, (std::vector<std::string>{"a:true:-", "-:false:-", "a:false:a"}));
  // Routing mode: the edit of the routed card writes only the changes.
  set_mode(AppType::Claude, "a");
  std::optional<std::string> refreshed;
  hooks().refresh_route = [&](AppType, const Provider& p) -> std::optional<std::string> {
    refreshed = p.id;
    return std::nullopt;
  };
  ASSERT_TRUE(
      update_provider_with_editor(ctx(), AppType::Claude, "a", claude_card("a"), editor_save()));
  EXPECT_EQ(writes.back(), "-:false:a");
  EXPECT_EQ(refreshed, "a");
}

TEST_F(EditorSaveTest, OtherToolsDropTheEditorSave) {
  additive(AppType::OpenCode);
  Provider p = testing::card("oc");
  ASSERT_TRUE(add_provider_with_editor(ctx(), AppType::OpenCode, p, false, editor_save()));
  EXPECT_TRUE(row(AppType::OpenCode, "oc"));
}

// The provider service's own Gemini merge and the Gemini writer, end to end on the files.
TEST_F(EditorSaveTest, GeminiEditorSaveWritesTheCurrentCardsEnv) {
  ctx().tool_writers[AppType::Gemini] =
      tools::gemini::make_writers({.db = ctx().db,
                                   .home = home(),
                                   .app_dir = live::home_app_dir(),
                                   .settings = ctx().settings});
  const Provider stored = gemini_card("g1", "old");
  store(AppType::Gemini, stored);
  make_current(AppType::Gemini, "g1");
  EditorSave save;
  save.base = stored.settings_config;
  auto saved = update_provider_with_editor(ctx(), AppType::Gemini, std::nullopt,
                                           gemini_card("g1", "new"), save);
  ASSERT_TRUE(saved) << saved.error().display();
  const std::string env = tallowby::testing::FakeTool::read(tools::gemini::gemini_env_path(home()));
  EXPECT_NE(env.find("GEMINI_API_KEY=new"), std::string::npos) << env;
  EXPECT_EQ(key_of(row(AppType::Gemini, "g1")), "new");
}

// A new Codex card without a draft starts from the live config.toml: a key the user set there
// stays the user's, and the editor's edit of the user's own settings reaches the live file.
TEST_F(EditorSaveTest, CodexCardWithoutDraftStartsFromTheLiveConfig) {
  ctx().tool_writers[AppType::Codex] = tools::codex::make_writers({.db = ctx().db,
                                                                   .home = home(),
                                                                   .app_dir = live::home_app_dir(),
                                                                   .settings = ctx().settings});
  const std::string stored_config =
      "model = \"m\"\nmodel_provider = \"custom\"\n\n"
      "[model_providers.custom]\nname = \"P\"\nbase_url = \"https://p.example/v1\"\n";
  const std::string live_config =
      "model = \"m\"\nmodel_provider = \"custom\"\napproval_policy = \"on-request\"\n"
      "model_verbosity = \"low\"\n\n"
      "[model_providers.custom]\nname = \"P\"\nbase_url = \"https://p.example/v1\"\n";
  std::filesystem::create_directories(home() / ".codex");
  std::ofstream(home() / ".codex" / "config.toml") << live_config;
  auto codex_card = [](const std::string& id, const std::string& config) {
    Provider p;
    p.id = id;
    p.name = "Codex " + id;
    p.settings_config = json::Value::object();
    p.settings_config["auth"] = parse_json(R"({"OPENAI_API_KEY":"sk-1"})");
    p.settings_config["config"] = config;
    return p;
  };
  store(AppType::Codex, codex_card("cur", stored_config));
  make_current(AppType::Codex, "cur");

  EditorSave save;
  save.base = codex_card("new", live_config).settings_config;
  std::string edited_config = live_config;
  edited_config.replace(edited_config.find("on-request"), 10, "never");
  auto saved =
      add_provider_with_editor(ctx(), AppType::Codex, codex_card("new", edited_config), true, save);
  ASSERT_TRUE(saved) << saved.error().display();
  const std::string live_after =
      tallowby::testing::FakeTool::read(home() / ".codex" / "config.toml");
  EXPECT_NE(live_after.find("approval_policy = \"never\""), std::string::npos) << live_after;
  const std::string card_config = row(AppType::Codex, "new")->settings_config["config"];
  EXPECT_EQ(card_config.find("model_verbosity"), std::string::npos) << card_config;
  EXPECT_EQ(card_config.find("approval_policy"), std::string::npos) << card_config;
}

TEST_F(EditorSaveTest, FailedLiveWriteTakesTheRowBack) {
  struct Case {
    bool is_update;
    std::string expected_key;  // the row after the failed save
  };
  for (const Case& c : {Case{true, "old"}, Case{false, "(none)"}}) {
    SCOPED_TRACE(c.is_update ? "update" : "add");
    fresh();
    log.clear();
    fake_gemini_editor();
    fault = WriteFault::Fails;
    if (c.is_update) {
      store(AppType::Gemini, gemini_card("g1", "old"));
      make_current(AppType::Gemini, "g1");
    }
    auto saved = c.is_update
                     ? update_provider_with_editor(ctx(), AppType::Gemini, "g1",
                                                   gemini_card("g1", "new"), editor_save())
                     : add_provider_with_editor(ctx(), AppType::Gemini, gemini_card("g1", "new"),
                                                true, editor_save());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "fake: live write failed");
    EXPECT_EQ(key_of(row(AppType::Gemini, "g1")), c.expected_key);
  }
}

TEST_F(EditorSaveTest, UnsettledJournalKeepsTheRow) {
  fake_gemini_editor();
  fault = WriteFault::LeavesJournal;
  store(AppType::Gemini, gemini_card("g1", "old"));
  make_current(AppType::Gemini, "g1");
  auto saved = update_provider_with_editor(ctx(), AppType::Gemini, std::nullopt,
                                           gemini_card("g1", "new"), editor_save());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(journal(AppType::Gemini).has_value());
  // The journal still owns the write and completes it later: the row stays with the edit.
  EXPECT_EQ(key_of(row(AppType::Gemini, "g1")), "new");
}

TEST_F(EditorSaveTest, StaleMigrationTokenStoresNothing) {
  switched(AppType::Codex);
  bool wrote = false;
  tools::ToolEditor editor;
  editor.merge = [](const tools::EditorMergeInput& in) -> Result<tools::EditorMerge> {
    return tools::EditorMerge{*in.edited, {}};
  };
  editor.write_live = [&](const tools::EditorWrite&) -> Status {
    wrote = true;
    return {};
  };
  ctx().tool_writers[AppType::Codex].editor = editor;
  const std::string config =
      "model_provider = \"custom\"\nmodel = \"gpt-4o\"\n\n[model_providers.custom]\n"
      "name = \"x\"\nbase_url = \"https://x.example/v1\"\nwire_api = \"responses\"\n";
  Provider c1;
  c1.id = "c1";
  c1.name = "Codex one";
  c1.settings_config = json::Value::object();
  c1.settings_config["auth"] = parse_json(R"({"OPENAI_API_KEY":"sk-1"})");
  c1.settings_config["config"] = config;
  Provider c2 = c1;
  c2.id = "c2";
  store(AppType::Codex, c1);
  store(AppType::Codex, c2);
  make_current(AppType::Codex, "c2");

  Provider edited = c1;
  edited.name = "Renamed";
  EditorSave save = editor_save();
  save.quillmark_migration =
      models::QuillmarkMigration{.saved_only = false, .expected = *row(AppType::Codex, "c1")};
  auto saved = update_provider_with_editor(ctx(), AppType::Codex, "c1", edited, save);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), kStaleConnectionText);
  EXPECT_EQ(row(AppType::Codex, "c1")->name, "Codex one");
  EXPECT_FALSE(wrote);

  // While the card is current the token's conditional save stores it.
  make_current(AppType::Codex, "c1");
  ASSERT_TRUE(update_provider_with_editor(ctx(), AppType::Codex, "c1", edited, save));
  EXPECT_EQ(row(AppType::Codex, "c1")->name, "Renamed");
  EXPECT_TRUE(wrote);
}

TEST_F(EditorSaveTest, ViewsAndCategories) {
  auto refused = build_provider_editor_view(ctx(), AppType::OpenClaw, parse_json("{}"), std::nullopt,
                                            std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().text, "openclaw 的编辑器还不支持按关键字段显示");

  // Codex without a meta is shown with the stored card's.
  switched(AppType::Codex);
  std::optional<std::string> seen_meta;
  ctx().tool_writers[AppType::Codex].editor.view =
      [&](const tools::EditorViewInput& in) -> Result<json::Value> {
    seen_meta = in.meta && in.meta->provider_type ? *in.meta->provider_type : "-";
    return parse_json(R"({"settings":{},"inactive":[]})");
  };
  Provider official = testing::card("off");
  official.category = "official";
  official.meta = models::ProviderMeta{};
  official.meta->provider_type = "codex_oauth";
  store(AppType::Codex, official);
  ASSERT_TRUE(
      build_provider_editor_view(ctx(), AppType::Codex, parse_json("{}"), "custom", "off", std::nullopt));
  EXPECT_EQ(seen_meta, "codex_oauth");

  EXPECT_EQ(*effective_editor_category(ctx(), AppType::Codex, "off", "custom"), "official");
  EXPECT_EQ(*effective_editor_category(ctx(), AppType::Codex, "missing", "custom"), "custom");
  EXPECT_EQ(*effective_editor_category(ctx(), AppType::Codex, std::nullopt, std::nullopt),
            std::nullopt);

  models::ProviderMeta bound;
  bound.auth_binding = models::AuthBinding{.source = models::AuthBindingSource::ManagedAccount,
                                           .auth_provider = "codex_oauth",
                                           .account_id = "  acct-1 "};
  EXPECT_EQ(codex_bound_account_id(bound), "acct-1");
  bound.auth_binding->account_id = "  ";
  EXPECT_EQ(codex_bound_account_id(bound), std::nullopt);
  EXPECT_EQ(codex_bound_account_id(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tallowby::services::provider
