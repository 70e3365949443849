// Universal providers: the three projections, the deep merge, and the sync and delete of their
// cards over the real database with fake tool writers.

#include "services/provider/universal.hpp"

#include <gtest/gtest.h>

#include "core/toml_doc.hpp"
#include "core/toml_json.hpp"
#include "database/dao/universal_providers.hpp"
#include "services/provider/service_fixture.hpp"

namespace tallowby::services::provider {
namespace {

using models::AppType;
using models::UniversalProvider;
using testing::ServiceTest;

// The common starting point of the tests; the flags choose the tools it projects to. The id is
// always u1, so putting a changed copy replaces the stored one.
UniversalProvider universal(bool claude, bool codex, bool gemini) {
  UniversalProvider u;
  u.id = "u1";
  u.name = "Gateway";
  u.provider_type = "newapi";
  u.apps = {claude, codex, gemini};
  u.base_url = "https://gw.example.com";
  u.api_key = "sk-universal";
  u.created_at = 1700000000;
  u.sort_index = 3;
  u.notes = "shared";
  return u;
}

// Bad JSON fails the test and yields a default value, so the caller can go on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(UniversalProjection, CodexBaseUrlTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"https://gw.example.com", "https://gw.example.com/v1"},
      {"https://gw.example.com/", "https://gw.example.com/v1"},
      {"https://gw.example.com//", "https://gw.example.com/v1"},
      {"https://gw.example.com/v1/", "https://gw.example.com/v1"},
      {"https://gw.example.com/api", "https://gw.example.com/api"},
      {"gw.example.com:8080", "gw.example.com:8080/v1"},
      {"gw.example.com/openai", "gw.example.com/openai"},
      {"", "/v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_base_url(c.in), c.out) << c.in;
  }
}

TEST(UniversalProjection, CardsOfEachTool) {
  UniversalProvider u = universal(true, true, true);
  // Only the opus model is set, which shows that each model falls back to the default on its own.
  u.models.claude = models::ClaudeModelConfig{.opus_model = "opus-x"};

  auto claude = to_claude_provider(u);
  ASSERT_TRUE(claude);
  // The id is built from the tool and the universal id, so a later sync finds the same card again.
  EXPECT_EQ(claude->id, "universal-claude-u1");
  EXPECT_EQ(claude->category, "aggregator");
  EXPECT_EQ(claude->created_at, 1700000000);
  EXPECT_EQ(claude->sort_index, models::Usize(3));
  EXPECT_EQ(claude->notes, "shared");
  EXPECT_FALSE(claude->in_failover_queue);
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(json::dump_compact(claude->settings_config),
            R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example.com","ANTHROPIC_AUTH_TOKEN":)"
            R"("sk-universal","ANTHROPIC_MODEL":"claude-sonnet-4-20250514",)"
            R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"claude-sonnet-4-20250514",)"
            R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"claude-sonnet-4-20250514",)"
            R"("ANTHROPIC_DEFAULT_OPUS_MODEL":"opus-x"}})");

  auto codex = to_codex_provider(u);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->id, "universal-codex-u1");
  // The key belongs in auth only; the search further down makes sure it does not appear in the
  // config text as well.
  EXPECT_EQ(codex->settings_config["auth"], parse(R"({"OPENAI_API_KEY":"sk-universal"})"));
  const std::string config = codex->settings_config["config"].get<std::string>();
  EXPECT_EQ(config,
            "model_provider = \"custom\"\nmodel = \"gpt-4o\"\nmodel_reasoning_effort = \"high\"\n\n"
            "[model_providers.custom]\nname = \"NewAPI\"\nbase_url = "
            "\"https://gw.example.com/v1\"\nwire_api = \"responses\"\nrequires_openai_auth = true");
  EXPECT_EQ(config.find("sk-universal"), std::string::npos);

  auto gemini = to_gemini_provider(u);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(json::dump_compact(gemini->settings_config),
            R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://gw.example.com",)"
            R"("GEMINI_API_KEY":"sk-universal","GEMINI_MODEL":"gemini-2.5-pro"}})");

  // A tool that is switched off gives no card at all.
  const UniversalProvider none = universal(false, false, false);
  EXPECT_FALSE(to_claude_provider(none));
  EXPECT_FALSE(to_codex_provider(none));
  EXPECT_FALSE(to_gemini_provider(none));
}

// A model, effort or base URL holding a quote or a line break stays one value in config.toml.
TEST(UniversalProjection, CodexValuesCannotAddKeys) {
  UniversalProvider u = universal(false, true, false);
  // The model value holds a quote, a line break and text that would read as a key of its own. The
  // effort ends in one backslash, which unescaped would swallow the closing quote.
  u.models.codex = models::CodexModelConfig{.model = "gpt\"\nsandbox_mode = \"danger",
                                            .reasoning_effort = "high\\"};
  u.base_url = "https://gw.example.com/a\"b";
  auto codex = to_codex_provider(u);
  ASSERT_TRUE(codex);
  // Parsing the text back shows what a TOML reader sees: the values must return unchanged and
  // sandbox_mode must not exist as a key.
  auto doc = toml::parse(codex->settings_config["config"].get<std::string>());
  ASSERT_TRUE(doc);
  const json::Value as_json_value = toml::to_json(*doc);
  const json::Value* as_json = &as_json_value;
  EXPECT_FALSE(as_json->contains("sandbox_mode"));
  EXPECT_EQ((*as_json)["model"], "gpt\"\nsandbox_mode = \"danger");
  EXPECT_EQ((*as_json)["model_reasoning_effort"], "high\\");
  // The URL has a path, so no /v1 is added.
  EXPECT_EQ((*as_json)["model_providers"]["custom"]["base_url"], "https://gw.example.com/a\"b");
}

// Objects are merged key by key at every depth, and keys only the target has are kept. Anything
// else is replaced whole by the source: [1,2,3] with [9] gives [9], not a joined list. A null in
// the source is stored as a value and does not remove the key.
TEST(MergeJsonInto, Table) {
  struct Case {
    std::string_view target, source, expected;
  };
  const Case cases[] = {
      {R"({"env":{"A":1,"B":2},"keep":true})", R"({"env":{"B":3,"C":4}})",
       R"({"env":{"A":1,"B":3,"C":4},"keep":true})"},
      {R"({"list":[1,2,3]})", R"({"list":[9]})", R"({"list":[9]})"},
      {R"({"a":{"b":1}})", "5", "5"},
      {"[1]", R"({"a":1})", R"({"a":1})"},
      {R"({"x":1})", R"({"y":{"z":null}})", R"({"x":1,"y":{"z":null}})"},
  };
  for (const auto& c : cases) {
    json::Value target = parse(c.target);
    merge_json_into(target, parse(c.source));
    EXPECT_EQ(json::dump_compact(target), c.expected) << c.target << " <- " << c.source;
  }
}

class UniversalSyncTest : public ServiceTest {
 protected:
  // Stores only the universal provider; its cards change when sync_universal runs.
  void put(const UniversalProvider& u) {
    ASSERT_TRUE(database::dao::put_universal_provider(ctx().db, u));
  }
};

TEST_F(UniversalSyncTest, SyncForCodexOnlyKeepsUserChangesAndDropsOtherCards) {
  // Only Codex gets a fake tool, so the Claude and Gemini cards are checked as database rows
  // alone.
  switched(AppType::Codex);
  put(universal(true, true, true));
  ASSERT_TRUE(sync_universal(ctx(), "u1"));
  ASSERT_TRUE(row(AppType::Claude, "universal-claude-u1"));
  ASSERT_TRUE(row(AppType::Gemini, "universal-gemini-u1"));

  // The user moves the card, gives it a meta and an extra setting.
  auto edited = *row(AppType::Codex, "universal-codex-u1");
  edited.sort_index = 9;
  edited.meta = models::ProviderMeta{};
  edited.meta->live_config_managed = true;
  edited.settings_config["extra"] = "mine";
  // The name comes from the universal provider, so the next sync overwrites it, while the
  // position, the meta and the extra setting belong to the user and are kept.
  edited.name = "Renamed";
  store(AppType::Codex, edited);

  // With two flags off, the sync has to delete the cards it made for those tools earlier.
  UniversalProvider codex_only = universal(false, true, false);
  codex_only.api_key = "sk-new";
  put(codex_only);
  ASSERT_TRUE(sync_universal(ctx(), "u1"));

  EXPECT_FALSE(row(AppType::Claude, "universal-claude-u1"));
  EXPECT_FALSE(row(AppType::Gemini, "universal-gemini-u1"));
  auto card = row(AppType::Codex, "universal-codex-u1");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->sort_index, models::Usize(9));
  EXPECT_EQ(card->created_at, 1700000000);
  EXPECT_EQ(card->meta, edited.meta);
  EXPECT_EQ(card->name, "Gateway");
  // The new projection is merged into the stored settings: it has no "extra" member, so that one
  // stays, while its api key replaces the old value.
  EXPECT_EQ(card->settings_config["extra"], "mine");
  EXPECT_EQ(card->settings_config["auth"]["OPENAI_API_KEY"], "sk-new");
}

TEST_F(UniversalSyncTest, FailedRewriteOfTheCurrentCardIsReportedAndCardsKept) {
  auto& codex = switched(AppType::Codex);
  put(universal(true, true, false));
  ASSERT_TRUE(sync_universal(ctx(), "u1"));
  EXPECT_EQ(codex.writes(), 0);  // not current: no file is written
  // Sets the marks directly without writing, so the file still does not exist when the failing
  // sync runs.
  make_current(AppType::Codex, "universal-codex-u1");

  UniversalProvider changed = universal(true, true, false);
  changed.api_key = "sk-rotated";
  put(changed);
  codex.fail_next(tallowby::testing::FakeFailAt::BeforeStaging);
  auto synced = sync_universal(ctx(), "u1");
  // The message names Codex alone: the Claude card is not current, so there was no file of its own
  // to write.
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().display(),
            "统一供应商已保存到数据库，但以下应用的配置文件未能写入，仍是旧内容：codex。"
            "请重试同步，或切换一次该应用的供应商。");
  // The rows are saved regardless of the file write, so the new key is already stored although the
  // sync reports a failure.
  EXPECT_EQ(row(AppType::Codex, "universal-codex-u1")->settings_config["auth"]["OPENAI_API_KEY"],
            "sk-rotated");
  EXPECT_TRUE(row(AppType::Claude, "universal-claude-u1"));

  // The next sync writes the current card's files.
  ASSERT_TRUE(sync_universal(ctx(), "u1"));
  EXPECT_NE(tallowby::testing::FakeTool::read(codex.config_file()).find("sk-rotated"),
            std::string::npos);
}

// The failure of a sync names the tools whose files were not written; a refused MCP projection
// after a written file is logged, not reported as an unwritten file.
TEST_F(UniversalSyncTest, RefusedMcpProjectionAfterTheWriteDoesNotFailTheSync) {
  auto& codex = switched(AppType::Codex);
  put(universal(false, true, false));
  ASSERT_TRUE(sync_universal(ctx(), "u1"));
  make_current(AppType::Codex, "universal-codex-u1");
  // Installed after the first sync, so only the rewrite of the current card meets the failing
  // hook.
  hooks().reproject_mcp = [](AppType) -> Status { return fail(AppError::message("mcp down")); };
  UniversalProvider changed = universal(false, true, false);
  changed.api_key = "sk-rotated";
  put(changed);
  auto synced = sync_universal(ctx(), "u1");
  ASSERT_TRUE(synced) << synced.error().display();
  // The file itself must carry the new key, which shows that the sync did not succeed by skipping
  // the write.
  EXPECT_NE(tallowby::testing::FakeTool::read(codex.config_file()).find("sk-rotated"),
            std::string::npos);
}

TEST_F(UniversalSyncTest, UnknownIdAndDelete) {
  auto missing = sync_universal(ctx(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "统一供应商 nope 不存在");
  // Deleting an unknown id succeeds, while syncing one is an error.
  EXPECT_TRUE(delete_universal(ctx(), "nope"));

  switched(AppType::Claude);
  put(universal(true, false, true));
  ASSERT_TRUE(sync_universal(ctx(), "u1"));
  // Being current does not protect the card: deleting the universal provider removes it as well.
  make_current(AppType::Claude, "universal-claude-u1");
  ASSERT_TRUE(delete_universal(ctx(), "u1"));
  EXPECT_FALSE(row(AppType::Claude, "universal-claude-u1"));
  EXPECT_FALSE(row(AppType::Gemini, "universal-gemini-u1"));
  // The outer dereference unwraps the database result, the check then tests for an empty optional:
  // the universal entry is gone along with its cards.
  EXPECT_FALSE(*database::dao::get_universal_provider(ctx().db, "u1"));
}

}  // namespace
}  // namespace tallowby::services::provider
