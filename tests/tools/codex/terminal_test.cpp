/*
 * Tests the check that decides whether a provider can be used in a terminal through command-line
 * overrides and environment variables alone. It looks at the provider and the live config.toml
 * together, because live keys the provider does not set would otherwise still apply. The result is
 * either a plan or a refusal naming the reason. Each test writes its live file into a temporary
 * Codex folder first and then calls check.
 */
#include "tools/codex/terminal.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "models/provider.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/support.hpp"

namespace tallowby::tools::codex {
namespace {

class CodexTerminal : public ::testing::Test {
 protected:
  // The shared settings cell is cleared before a new store is created, so nothing carries over
  // from an earlier test.
  void SetUp() override {
    settings::testing::reset_settings_cell();
    settings_.emplace(std::make_shared<platform::FakeCredentialStore>());
    auto opened = database::Database::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().display();
    context_.emplace(
        TerminalContext{*opened, home_.path() / ".quillmark-tallowby", home_.path() / ".codex"});
  }
  // The store is destroyed first, then the cell is cleared for the next test.
  void TearDown() override {
    settings_.reset();
    settings::testing::reset_settings_cell();
  }
  void live(std::string_view text) { testing::put(context_->codex_dir / "config.toml", text); }
  // An empty key leaves OPENAI_API_KEY out altogether instead of storing an empty string.
  static models::Provider keyed(std::string_view config, std::string_view key = "sk-1") {
    models::Provider p;
    p.id = "p1";
    p.name = "Prov";
    p.settings_config = json::Value::object();
    p.settings_config["auth"] = json::Value::object();
    if (!key.empty()) {
      p.settings_config["auth"]["OPENAI_API_KEY"] = std::string(key);
    }
    p.settings_config["config"] = std::string(config);
    return p;
  }
  Result<CodexTerminalPlan> check(const models::Provider& p) {
    return codex_terminal_routing_check(*context_, p);
  }

  // Must come before env_, whose initialiser reads its path. Members are destroyed in reverse
  // order, so the variable's guard ends while the folder still exists.
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<settings::SettingsStore> settings_;
  std::optional<TerminalContext> context_;
};

constexpr std::string_view kProviderText =
    "model = \"m\"\nmodel_provider = \"p\"\n[model_providers.p]\nname = \"P\"\n"
    "base_url = \"https://p/v1\"\n";

// The key itself appears only in the environment; the provider table just names the variable
// through env_key. Live keys the provider leaves open are overridden too: review_model follows the
// provider's model "m", and the effort and verbosity settings become 'medium'.
TEST_F(CodexTerminal, BearerKeyTravelsInTheEnvironmentAndLiveKeysAreNeutralised) {
  live(
      "review_model = \"old\"\nmodel_reasoning_effort = \"high\"\nmodel_verbosity = \"low\"\n"
      "[agents]\ndefault_subagent_reasoning_effort = \"high\"\n"
      "[model_providers.custom]\nname = \"Old\"\nbase_url = \"u\"\nstream_max_retries = 3\n"
      "requires_openai_auth = true\n");
  auto plan = check(keyed(kProviderText));
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->config_overrides,
            (std::vector<std::string>{
                "model_provider='custom'",
                "model_providers.custom={name='P',base_url='https://p/v1',"
                "env_key='TALLOWBY_CODEX_API_KEY',requires_openai_auth=true,wire_api='responses',"
                "supports_websockets=false}",
                "model='m'", "review_model='m'", "model_reasoning_effort='medium'",
                "model_verbosity='medium'", "agents.default_subagent_reasoning_effort='medium'"}));
  EXPECT_EQ(plan->environment, (std::vector<std::pair<std::string, std::string>>{
                                   {"TALLOWBY_CODEX_API_KEY", "sk-1"},
                                   {"CODEX_HOME", (home_.path() / ".codex").string()}}));
  EXPECT_EQ(plan->model_catalog, std::nullopt);
  // A path is written as a single-quoted TOML literal, which cannot contain an apostrophe, so a
  // path with one gets double quotes.
  EXPECT_EQ(catalog_path_override("/tmp/c it's.json"), "model_catalog_json=\"/tmp/c it's.json\"");
  EXPECT_EQ(catalog_path_override("/tmp/c.json"), "model_catalog_json='/tmp/c.json'");
}

// Even an empty profile value is refused. Live keys that no override can neutralise are listed by
// name in the message.
TEST_F(CodexTerminal, Refusals) {
  models::Provider official = keyed("", "");
  official.category = "official";
  models::Provider anthropic = keyed(kProviderText);
  anthropic.meta.emplace();
  anthropic.meta->api_format = "anthropic";
  struct Case {
    const char* what;
    const char* live;
    models::Provider provider;
    const char* key;
    // When empty, the search matches at position 0, so only the error key is checked.
    const char* detail;  // part of the English text
  } cases[] = {
      {"profile", "profile = \"\"\n", keyed(kProviderText), "codex.terminal.profile_selected", ""},
      {"unparsable", "model = [", keyed(kProviderText), "codex.terminal.live_unparsable", ""},
      {"official", "", official, "codex.terminal.follows_login", "\"Prov\" uses Codex's own"},
      {"router", "", anthropic, "codex.terminal.needs_routing", "\"Prov\" only works"},
      {"query params", "[model_providers.custom]\nquery_params = { v = \"1\" }\n",
       keyed(kProviderText), "codex.terminal.uncovered",
       "has model_providers.custom.query_params "},
      {"model and compaction", "model = \"x\"\nmodel_auto_compact_token_limit = 9\n",
       keyed("model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\n"),
       "codex.terminal.uncovered", "has model, model_auto_compact_token_limit left"},
  };
  for (const auto& c : cases) {
    // Overwrites the file of the previous case, so no live keys add up between cases.
    live(c.live);
    auto r = check(c.provider);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().key, c.key) << c.what;
    EXPECT_NE(r.error().en.find(c.detail), std::string::npos) << c.what << ": " << r.error().en;
  }
}

TEST_F(CodexTerminal, RelativeCatalogueJoinsTheCodexFolderAndCatalogueEntryFeedsDefaults) {
  live("model_context_window = 1000\nmodel_supports_reasoning_summaries = true\n");
  // Receives the section rendered under the id custom, not the provider's own text. Its entry for
  // model m supplies the window of 272000 that replaces the live 1000.
  context_->provider_catalog = [](const models::Provider&, const std::string& section,
                                  mode::CodexRouteKind) -> Result<std::optional<json::Value>> {
    EXPECT_NE(section.find("model_provider = \"custom\""), std::string::npos);
    return *json::parse(R"({"models":[{"slug":"m","context_window":272000,
                            "supports_reasoning_summaries":true}]})");
  };
  auto plan = check(keyed(kProviderText));
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_TRUE(plan->model_catalog);
  // The values taken from the catalogue entry come last, so they are checked from the end.
  EXPECT_EQ(plan->config_overrides.back(), "model_supports_reasoning_summaries=true");
  EXPECT_EQ(plan->config_overrides[plan->config_overrides.size() - 2],
            "model_context_window=272000");

  context_->provider_catalog = {};
  auto rel = check(keyed(std::string(kProviderText) + "model_catalog_json = \"catalog.json\"\n"));
  ASSERT_FALSE(rel);  // model_context_window has no catalogue entry now
  live("");
  // The key is put in front here, because text after the [model_providers.p] header would belong
  // to that table.
  rel = check(keyed("model_catalog_json = \"catalog.json\"\n" + std::string(kProviderText)));
  ASSERT_TRUE(rel) << rel.error().display();
  // The relative name is joined to the Codex folder. Only its presence is checked, not its
  // position.
  EXPECT_NE(std::ranges::find(
                rel->config_overrides,
                "model_catalog_json='" + (home_.path() / ".codex/catalog.json").string() + "'"),
            rel->config_overrides.end());
}

}  // namespace
}  // namespace tallowby::tools::codex
