// Live import as users meet it: the tools' own files in a temporary home read back into the
// first card of a tool, and the additive tools' own provider definitions brought in at start-up.

#include "services/provider/import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service_fixture.hpp"
#include "tools/all_writers.hpp"
#include "tools/claude_desktop/paths.hpp"
#include "tools/hermes/writers.hpp"

namespace tallowby::services::provider::testing {
namespace {

namespace fs = std::filesystem;

// Parent folders are made as needed, and an existing file is replaced. The stream is a temporary,
// so the file is flushed and closed by the end of the statement and can be read at once.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string grok_config(bool valid) {
  // With valid false the default names a model "x" that has no table, which the import refuses.
  // With valid true the text also holds an MCP server table, so a test can see that it is left out
  // of the card.
  std::string text = "[models]\ndefault = \"x\"\n";
  if (valid) {
    text +=
        "[model.x]\nname = \"x\"\nmodel = \"m\"\nbase_url = \"https://api.example/v1\"\n"
        "api_key = \"k\"\napi_backend = \"openai\"\ncontext_window = 1000\n"
        "[mcp_servers.tool]\ncommand = \"t\"\n";
  }
  return text;
}

// Log lines of one level, as the importers write them.
class Lines {
 public:
  // Level and capture are global to the log, and the lambda holds this, so the object has to stay
  // in place for as long as it captures. The level is raised to Debug so that the wanted lines are
  // not filtered out before they get here.
  explicit Lines(log::Level level) : level_(level) {
    log::set_max_level(log::Level::Debug);
    log::set_capture([this](log::Level l, std::string_view, std::string_view message) {
      if (l == level_) {
        lines_.emplace_back(message);
      }
    });
  }
  ~Lines() {
    // The destructor sets the capture to none and the level to Info; it does not restore whatever
    // was set before.
    log::set_capture({});
    log::set_max_level(log::Level::Info);
  }
  // Taking the lines also empties the store, so the next take() shows just what was logged since.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  log::Level level_;
  std::vector<std::string> lines_;
};

// The importer's count; a failure fails the test.
std::size_t count(const Result<std::size_t>& r) {
  EXPECT_TRUE(r) << r.error().display();
  // On failure the cast gives the largest size_t, which cannot match a count that a test expects,
  // so the caller's comparison fails too.
  return r ? *r : static_cast<std::size_t>(-1);
}
std::optional<bool> flag(const Result<bool>& r) {
  EXPECT_TRUE(r) << r.error().display();
  // An empty optional equals neither true nor false, so a failed import cannot pass for either
  // answer.
  return r ? std::optional(*r) : std::nullopt;
}

class ImportTest : public ServiceTest {
 protected:
  // The table is built from the present ctx() and home() on each call, so a test that calls
  // fresh() has to ask for it again afterwards.
  tools::ToolWriterTable writers() {
    return tools::make_tool_writer_table(
        {.db = ctx().db, .home = home(), .app_dir = live::home_app_dir(), .settings = nullptr});
  }
  Result<bool> import(AppType app) { return import_default_config(ctx().db, writers(), app); }
};

TEST_F(ImportTest, FirstCardFromEachToolsOwnFiles) {
  // This login has tokens but no API key, the combination that makes a Codex card "official".
  const std::string chatgpt =
      R"({"auth_mode":"chatgpt","tokens":{"access_token":"a","refresh_token":"r","account_id":"x"}})";
  const std::string codex_config = "model = \"gpt-5\"\n";
  struct Case {
    const char* name;
    AppType app;
    std::vector<std::pair<std::string, std::string>> files;  // below the home folder
    std::optional<std::string> category;                     // none: nothing imported
  };
  // The category follows from what the files hold. For Codex, a key field makes the card custom
  // even when it is empty, and so does a bearer token in config.toml, although the ChatGPT tokens
  // lie beside it. Copilot and Antigravity need at least a model or a gateway before anything is
  // imported.
  const Case cases[] = {
      {"claude settings",
       AppType::Claude,
       {{".claude/settings.json",
         R"({"env":{"ANTHROPIC_BASE_URL":"https://x.example","ANTHROPIC_AUTH_TOKEN":"t",)"
         R"("ANTHROPIC_MODEL":"m"},"permissions":{"allow":["Bash"]}})"}},
       "custom"},
      {"codex api key",
       AppType::Codex,
       {{".codex/auth.json", R"({"OPENAI_API_KEY":"sk-1"})"}, {".codex/config.toml", codex_config}},
       "custom"},
      {"codex chatgpt tokens only",
       AppType::Codex,
       {{".codex/auth.json", chatgpt}, {".codex/config.toml", codex_config}},
       "official"},
      {"codex empty key",
       AppType::Codex,
       {{".codex/auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":""})"}},
       "custom"},
      {"codex bearer token in config.toml",
       AppType::Codex,
       {{".codex/auth.json", chatgpt},
        {".codex/config.toml",
         "model_provider = \"acme\"\n[model_providers.acme]\nbase_url = \"https://a/v1\"\n"
         "experimental_bearer_token = \"tok\"\n"}},
       "custom"},
      {"gemini .env without settings.json",
       AppType::Gemini,
       {{".gemini/.env", "GEMINI_API_KEY=g\nGOOGLE_GEMINI_BASE_URL=https://g.example\n"}},
       "custom"},
      {"grok valid", AppType::GrokBuild, {{".grok/config.toml", grok_config(true)}}, "custom"},
      {"copilot with a model",
       AppType::Copilot,
       {{".copilot/settings.json", R"({"model":"gpt-5"})"}},
       "official"},
      {"copilot without a model",
       AppType::Copilot,
       {{".copilot/settings.json", "{}"}},
       std::nullopt},
      {"copilot without settings", AppType::Copilot, {}, std::nullopt},
      {"antigravity missing", AppType::Agy, {}, std::nullopt},
      {"antigravity naming nothing",
       AppType::Agy,
       {{".gemini/antigravity-cli/settings.json", "{}"}},
       std::nullopt},
      {"antigravity with only a model",
       AppType::Agy,
       {{".gemini/antigravity-cli/settings.json", R"({"model":"gemini-2.5-pro"})"}},
       "official"},
      {"antigravity gateway with a key",
       AppType::Agy,
       {{".gemini/config/config.json",
         R"({"gateway":{"enabled":true,"apiKey":"k","url":"https://gw.example"}})"}},
       "custom"},
      {"opencode is additive",
       AppType::OpenCode,
       {{".config/opencode/opencode.json", "{}"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases look for the same id, "default", so each has to begin without the rows and files
    // of the one before.
    fresh();
    // An inherited COPILOT_HOME could point the tool away from the temporary home, so it is unset
    // for the length of the case.
    tallowby::testing::ScopedEnv no_copilot_home("COPILOT_HOME", std::nullopt);
    for (const auto& [rel, text] : c.files) {
      put(home() / rel, text);
    }
    auto imported = import(c.app);
    ASSERT_TRUE(imported) << imported.error().display();
    // The bool tells whether a card was made: false is a normal answer for files that name
    // nothing, not an error.
    EXPECT_EQ(*imported, c.category.has_value());
    auto card = row(c.app, "default");
    // This has to be an ASSERT, because the lines after it rely on the card being there exactly
    // when a category is expected.
    ASSERT_EQ(card.has_value(), c.category.has_value());
    if (!card) {
      continue;
    }
    EXPECT_EQ(card->category, c.category);
    EXPECT_FALSE(card->in_failover_queue);
    // No meta and a meta with nothing but defaults count as the same here.
    EXPECT_TRUE(!card->meta || *card->meta == models::ProviderMeta{});
    if (c.app == AppType::Copilot) {
      EXPECT_EQ(card->name, "GitHub Copilot");
      EXPECT_EQ(card->icon, "githubcopilot");
      EXPECT_EQ(card->website_url, "https://github.com/features/copilot/cli");
      EXPECT_EQ(current_row(c.app), std::nullopt);  // additive: nothing becomes current
    } else {
      EXPECT_EQ(card->name, "default");
      EXPECT_EQ(current_row(c.app), "default");
      // The current card is recorded in two places, read by current_row and pointer, and the
      // import has to set both.
      EXPECT_EQ(pointer(c.app), "default");
    }
    // A second import finds the card and leaves everything as it is.
    EXPECT_EQ(flag(import(c.app)), std::optional<bool>(false));
  }
}

TEST_F(ImportTest, ImportedSettingsKeepTheToolsShape) {
  put(home() / ".claude/settings.json",
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_MODEL":"m"},"theme":"dark"})");
  put(home() / ".gemini/.env", "GEMINI_API_KEY=g\n");
  put(home() / ".grok/config.toml", grok_config(true));
  // These ASSERTs test that the Result holds a value, not that the value is true; the rows read
  // below show that the cards were made.
  ASSERT_TRUE(import(AppType::Claude));
  ASSERT_TRUE(import(AppType::Gemini));
  ASSERT_TRUE(import(AppType::GrokBuild));

  const json::Value claude = row(AppType::Claude, "default")->settings_config;
  EXPECT_EQ(claude["theme"], "dark");
  // The model keys are brought up to date on the way in.
  EXPECT_EQ(claude["env"]["ANTHROPIC_DEFAULT_SONNET_MODEL"], "m");
  // There is no settings.json in this home, so "config" is an empty object and not a missing key.
  EXPECT_TRUE(json::equal(row(AppType::Gemini, "default")->settings_config,
                          *json::parse(R"({"env":{"GEMINI_API_KEY":"g"},"config":{}})")));
  // The Grok card stores its configuration as TOML text, so a plain search is enough to show that
  // the MCP server table was taken out.
  const std::string grok = row(AppType::GrokBuild, "default")->settings_config["config"];
  EXPECT_EQ(grok.find("mcp_servers"), std::string::npos);
  // Importing the user's own file also leaves Grok Build's official card in the list.
  EXPECT_TRUE(row(AppType::GrokBuild, "grokbuild-official").has_value());
}

TEST_F(ImportTest, RefusalsAndReaderErrors) {
  const std::string placeholder = R"({"OPENAI_API_KEY":"PROXY_MANAGED"})";
  // The key holds the value that marks a file as taken over by the proxy. Importing it would store
  // the marker as if it were the user's own key.
  put(home() / ".codex/auth.json", placeholder);
  put(home() / ".claude/settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"PROXY_MANAGED"}})");
  put(home() / ".grok/config.toml", grok_config(false));
  struct Case {
    AppType app;
    const char* key;
  };
  // Each tool fails for its own reason: a takeover marker for Codex and Claude, a default model
  // without a table for Grok, no file for Gemini, and no import at all for Claude Desktop.
  const Case cases[] = {
      {AppType::Codex, "provider.import.live_taken_over"},
      {AppType::Claude, "provider.import.live_taken_over"},
      {AppType::GrokBuild, "provider.grokbuild.model.missing"},
      {AppType::Gemini, "gemini.live.missing"},
      {AppType::ClaudeDesktop, "claude_desktop.import_unsupported"},
  };
  for (const auto& c : cases) {
    auto imported = import(c.app);
    ASSERT_FALSE(imported) << models::app_type_id(c.app);
    EXPECT_EQ(imported.error().key, c.key);
    // A refusal leaves no half-made card behind, so the user can repair the file and import again.
    EXPECT_FALSE(row(c.app, "default").has_value());
  }

  // A tool that has any card is left alone before its files are read.
  store(AppType::Codex, card("mine"));
  // auth.json still holds the takeover marker, and reading it would give an error. The plain false
  // shows that the check for existing cards comes first.
  EXPECT_EQ(flag(import(AppType::Codex)), std::optional<bool>(false));
}

TEST_F(ImportTest, LiveReadForTheInterface) {
  put(home() / ".gemini/.env", "GEMINI_API_KEY=g\n");
  put(home() / ".gemini/settings.json", R"({"ui":{"theme":"x"}})");
  auto gemini = import_live_for_app(writers(), AppType::Gemini);
  ASSERT_TRUE(gemini);
  // The comparison is on dumped text, so the order of the keys matters too: "env" comes before
  // "config".
  EXPECT_EQ(json::dump_compact(*gemini),
            R"({"env":{"GEMINI_API_KEY":"g"},"config":{"ui":{"theme":"x"}}})");

  // For Hermes the whole configuration is returned, not a single provider's part of it.
  put(home() / ".hermes/config.yaml", "model:\n  default: m1\n");
  auto hermes = import_live_for_app(writers(), AppType::Hermes);
  ASSERT_TRUE(hermes) << hermes.error().display();
  EXPECT_EQ((*hermes)["model"]["default"], "m1");

  struct Refused {
    AppType app;
    const char* text;
  };
  for (const auto& [app, text] :
       {Refused{AppType::Pi, "Pi providers are read from Pi's native models file"},
        Refused{AppType::Omp, "Oh My Pi providers are read from Oh My Pi's native models file"},
        Refused{AppType::ClaudeDesktop, "claude_desktop.live.read_unsupported"}}) {
    auto r = import_live_for_app(writers(), app);
    ASSERT_FALSE(r);
    // Localized errors are known by their key and the others by their text, so one table can hold
    // both kinds.
    EXPECT_EQ(r.error().kind == ErrorKind::Localized ? r.error().key : r.error().text, text);
  }
  // No file was written for these three tools, so each must report its own missing-file key.
  for (const auto& [app, key] : {std::pair{AppType::OpenCode, "opencode.config.missing"},
                                 std::pair{AppType::OpenClaw, "openclaw.config.missing"},
                                 std::pair{AppType::Claude, "claude.live.missing"}}) {
    auto r = import_live_for_app(writers(), app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, key);
  }
}

// Codex's catalogue read back: a model the forwarder knows to take text only gets text alone as
// its default, so only a list that says otherwise is kept.
TEST_F(ImportTest, CodexCatalogueReadBackKnowsTheTextOnlyModels) {
  put(home() / ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-1"})");
  put(home() / ".codex/config.toml",
      "model = \"deepseek-chat\"\nmodel_catalog_json = \"tallowby-model-catalog.json\"\n");
  // Both models declare the same list, so any difference in the result comes from what is known
  // about the model itself.
  put(home() / ".codex/tallowby-model-catalog.json",
      R"({"models":[{"slug":"deepseek-chat","input_modalities":["text"]},)"
      R"({"slug":"plain-x","input_modalities":["text"]}]})");
  auto codex = import_live_for_app(writers(), AppType::Codex);
  ASSERT_TRUE(codex) << codex.error().display();
  // The forwarder's default for deepseek-chat is already text alone, so its list is dropped. The
  // list of plain-x differs from its default and has to stay, or the model would gain inputs it
  // does not take.
  EXPECT_EQ(
      json::dump_compact((*codex)["modelCatalog"]),
      R"({"models":[{"model":"deepseek-chat"},{"model":"plain-x","inputModalities":["text"]}]})");
}

// ---- start-up import of the additive tools' own providers ------------------------------------

TEST_F(ImportTest, OpenCodeSectionsCreateUpdateAndSettle) {
  Lines info(log::Level::Info);
  const fs::path file = home() / ".config/opencode/opencode.json";
  // The legacy map "provider" and the native map "providers" stand side by side. "broken" has a
  // number for npm and is passed over without stopping the import, so the count is 2 out of 3.
  put(file,
      R"({"provider":{"legacy":{"npm":"@ai-sdk/openai","name":"Legacy","options":{"baseURL":"https://l/v1"}},)"
      R"("broken":{"npm":5}},"providers":{"native":{"package":"p"}}})");
  EXPECT_EQ(count(import_opencode_providers(ctx().db)), 2u);
  EXPECT_EQ(info.take(),
            (std::vector<std::string>{"Imported OpenCode provider 'legacy' from live config",
                                      "Imported OpenCode provider 'native' from live config"}));
  auto legacy = row(AppType::OpenCode, "legacy");
  EXPECT_EQ(legacy->name, "Legacy");
  EXPECT_EQ(legacy->meta->live_config_managed, true);
  // An entry from the legacy map gets no recorded format, while one from the native map is marked
  // V2 below.
  EXPECT_EQ(legacy->meta->opencode_config_format, std::nullopt);
  auto native = row(AppType::OpenCode, "native");
  EXPECT_EQ(native->name, "native");  // no name of the tool's own
  EXPECT_EQ(native->meta->opencode_config_format, models::OpenCodeConfigFormat::V2);
  EXPECT_FALSE(row(AppType::OpenCode, "broken").has_value());

  // Nothing in the file has changed, so the second run must not rewrite the cards or count them.
  EXPECT_EQ(count(import_opencode_providers(ctx().db)), 0u);

  // A card without a format: a native entry gains it once, a legacy one is left alone.
  Provider bare = *native;
  // Dropping the meta leaves a card that has the same settings but no recorded format.
  bare.meta.reset();
  store(AppType::OpenCode, bare);
  Provider bare_legacy = *legacy;
  bare_legacy.meta.reset();
  store(AppType::OpenCode, bare_legacy);
  // The lines logged so far are thrown away, so the next check sees the third import alone.
  info.take();
  EXPECT_EQ(count(import_opencode_providers(ctx().db)), 1u);
  EXPECT_EQ(info.take(),
            (std::vector<std::string>{"Updated OpenCode provider 'native' from live config"}));
  EXPECT_EQ(row(AppType::OpenCode, "native")->meta->opencode_config_format,
            models::OpenCodeConfigFormat::V2);
  // The update adds the missing format and nothing else; in particular it does not mark the card
  // as managed.
  EXPECT_EQ(row(AppType::OpenCode, "native")->meta->live_config_managed, std::nullopt);
  auto kept = row(AppType::OpenCode, "legacy");
  EXPECT_TRUE(!kept->meta || !kept->meta->opencode_config_format);
}

TEST_F(ImportTest, OpenClawAndHermesSkipWithTheirOwnWords) {
  Lines warnings(log::Level::Warn);
  // Of the four entries "named" and "plain" can be imported, "empty" has no models, and the last
  // has an id of blanks.
  put(home() / ".openclaw/openclaw.json",
      R"({"models":{"providers":{"named":{"baseUrl":"https://n/v1","models":[{"id":"m1","name":"Model One"}]},)"
      R"("plain":{"models":[{"id":"m2"}]},"empty":{"models":[]},"  ":{"models":[{"id":"m3"}]}}}})");
  EXPECT_EQ(count(import_openclaw_providers(ctx().db)), 2u);
  // The card's name comes from the model's name; when the model has none, as in "plain", the id is
  // used.
  EXPECT_EQ(row(AppType::OpenClaw, "named")->name, "Model One");
  EXPECT_EQ(row(AppType::OpenClaw, "plain")->name, "plain");
  // The warnings follow the order of the entries in the file.
  EXPECT_EQ(warnings.take(),
            (std::vector<std::string>{"Skipping OpenClaw provider 'empty': no models defined",
                                      "Skipping OpenClaw provider with empty id"}));
  EXPECT_EQ(count(import_openclaw_providers(ctx().db)), 0u);
  warnings.take();  // the same skips again

  // A name with blanks around it is a real key in the user's file and is kept as it stands; a name
  // of nothing but blanks identifies nothing and is skipped.
  put(home() / ".hermes/config.yaml",
      "custom_providers:\n  - name: \" spaced \"\n    base_url: https://h/v1\n"
      "  - name: \"   \"\n    base_url: https://blank/v1\n");
  EXPECT_EQ(count(import_hermes_providers(ctx().db)), 1u);
  // The id must not be trimmed, or a later import would fail to match the card with its entry and
  // bring it in again.
  auto spaced = row(AppType::Hermes, " spaced ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->name, " spaced ");
  EXPECT_EQ(warnings.take(),
            (std::vector<std::string>{"Skipping Hermes provider with empty name"}));
  // The count of 0 shows that the untrimmed id was found again.
  EXPECT_EQ(count(import_hermes_providers(ctx().db)), 0u);
}

TEST_F(ImportTest, IntegerAgainstFloatIsAChange) {
  const fs::path file = home() / ".hermes/config.yaml";
  // The two versions of the file differ only in 1 against 1.0. A comparison by numeric value would
  // call them equal and keep the old card.
  put(file, "custom_providers:\n  - name: h\n    base_url: https://h/v1\n    context_length: 1\n");
  ASSERT_EQ(count(import_hermes_providers(ctx().db)), 1u);
  put(file,
      "custom_providers:\n  - name: h\n    base_url: https://h/v1\n    context_length: 1.0\n");
  // Capturing starts after the first import, so its "Imported" line is not among those checked.
  Lines info(log::Level::Info);
  EXPECT_EQ(count(import_hermes_providers(ctx().db)), 1u);
  EXPECT_EQ(info.take(),
            (std::vector<std::string>{"Updated Hermes provider 'h' from live config"}));
  // The stored number has to become a float; the log line alone would not show that.
  EXPECT_TRUE(row(AppType::Hermes, "h")->settings_config["context_length"].is_number_float());
}

TEST_F(ImportTest, ZCodeSkipsItsOwnRulesAndMergesStoredKeys) {
  const fs::path file = home() / ".zcode/v2/provider_config.json";
  // The lambda builds the whole document around one list of models, so two versions of the file
  // differ in nothing else. Of its three rules, the account rule and the one made from a template
  // belong to ZCode itself, and "mine" is the user's.
  auto document = [](const char* models) {
    return std::string(R"({"config":{"providerConfigRules":{"providerRules":[)"
                       R"({"providerId":"account:zai","config":{}},)"
                       R"({"providerId":"deepseek-2","templateId":"deepseek","config":{}},)"
                       R"({"providerId":"mine","providerName":"Mine","config":{)"
                       R"("access":{"type":"api-key","apiKey":"sk"},)"
                       R"("api":{"type":"openai-responses","baseUrl":"https://mine/v1"},)"
                       R"("modelOrder":)") +
           models + "}}]}}}";
  };
  put(file, document(R"(["a","b"])"));
  Lines info(log::Level::Info);
  // One of three rules counts, and the two skipped ones leave no line at Info level.
  EXPECT_EQ(count(import_zcode_providers(ctx().db)), 1u);
  EXPECT_EQ(info.take(),
            (std::vector<std::string>{"Imported ZCode provider 'mine' from live config"}));
  auto mine = row(AppType::ZCode, "mine");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->name, "Mine");
  EXPECT_FALSE(row(AppType::ZCode, "deepseek-2").has_value());
  EXPECT_EQ(count(import_zcode_providers(ctx().db)), 0u);

  // The user's own key stays; a model the tool dropped goes.
  mine->settings_config["notes"] = "mine";
  store(AppType::ZCode, *mine);
  // The tool's file loses model "b" while the card has gained "notes", so the update has to merge
  // and cannot simply overwrite.
  put(file, document(R"(["a"])"));
  EXPECT_EQ(count(import_zcode_providers(ctx().db)), 1u);
  // Live values win, and "models" follows the live list, but a top-level key that only the card
  // has is left alone.
  const json::Value settings = row(AppType::ZCode, "mine")->settings_config;
  EXPECT_EQ(settings["notes"], "mine");
  EXPECT_TRUE(settings["models"].contains("a"));
  EXPECT_FALSE(settings["models"].contains("b"));
}

TEST(ZCodeMerge, LiveKeysOverStoredOnes) {
  struct Case {
    const char* stored;
    const char* live;
    const char* merged;
  };
  // In the first case live "B" replaces "A", "extra" stays, and options become baseURL v with k
  // kept. Model a merges to x 1 and y 3, b goes because live lacks it, and c is added. A stored
  // model that is no object stays as it is, stored options that are no object give way, and a root
  // that is no object on either side yields the live value.
  const Case cases[] = {
      {R"({"name":"A","extra":1,"options":{"baseURL":"u","k":1},"models":{"a":{"x":1,"y":2},"b":{}}})",
       R"({"options":{"baseURL":"v"},"models":{"a":{"y":3},"c":{"z":1}},"name":"B"})",
       R"({"name":"B","extra":1,"options":{"baseURL":"v","k":1},"models":{"a":{"x":1,"y":3},"c":{"z":1}}})"},
      {R"({"models":{"a":"old"}})", R"({"models":{"a":{"y":1}}})", R"({"models":{"a":"old"}})"},
      {R"({"options":"text"})", R"({"options":{"k":1}})", R"({"options":{"k":1}})"},
      {R"({"a":1})", R"("live text")", R"("live text")"},
      {R"([1])", R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    const json::Value merged = merge_zcode_settings(*json::parse(c.stored), *json::parse(c.live));
    // The expected text is parsed and dumped as well, so its spacing does not matter but the order
    // of the keys does.
    EXPECT_EQ(json::dump_compact(merged), json::dump_compact(*json::parse(c.merged))) << c.stored;
  }
}

TEST_F(ImportTest, CommandImportWaitsForTheToolsSwitchLock) {
  put(home() / ".hermes/config.yaml",
      "custom_providers:\n  - name: h\n    base_url: https://h/v1\n");
  // The test thread holds Hermes' switch lock, as a running switch would, before the second thread
  // starts.
  SwitchGuard edit = switch_lock_acquire_blocking(ctx(), AppType::Hermes).value();
  // The flag is atomic because this thread reads it while the other may be writing it.
  std::atomic<bool> done = false;
  std::thread command([&] {
    // This call has to block on the lock; the count of 1 shows that it goes on with the full
    // import once the lock is free.
    EXPECT_EQ(count(import_additive_providers_locked(ctx(), AppType::Hermes)), 1u);
    done = true;
  });
  // The pause gives the import time to run through if it ignored the lock. A thread that starts
  // late cannot make the two checks below fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  EXPECT_FALSE(row(AppType::Hermes, "h").has_value());
  // The lock must be given up before the join, or both threads would wait for each other forever.
  edit.unlock();
  command.join();
  EXPECT_TRUE(row(AppType::Hermes, "h").has_value());
}

TEST_F(ImportTest, EmptySectionsImportNothing) {
  // None of the tools has a file in this home. An absent file counts as nothing to import, not as
  // an error, so start-up can run these importers without asking which tools are installed.
  EXPECT_EQ(count(import_opencode_providers(ctx().db)), 0u);
  EXPECT_EQ(count(import_openclaw_providers(ctx().db)), 0u);
  EXPECT_EQ(count(import_hermes_providers(ctx().db)), 0u);
  EXPECT_EQ(count(import_zcode_providers(ctx().db)), 0u);
  EXPECT_EQ(count(import_additive_providers_locked(ctx(), AppType::OpenCode)), 0u);
}

// Switching and adding cards of the additive tools against their real files: Hermes' model
// section follows a switch, and a Kimi Code entry the user edited by hand survives adding its
// imported card to the live file.
json::Value json_of(std::string_view text) { return json::parse(text).value(); }

std::string file_text(const fs::path& path) {
  // Binary mode returns the bytes as they are on disk; a file that cannot be opened gives an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AdditiveLiveFiles : public ServiceTest {
 protected:
  AdditiveLiveFiles() {
    // Replacing the context's writer table makes the service functions called with ctx() work on
    // real files below the temporary home.
    ctx().tool_writers = tools::make_tool_writer_table(
        {.db = ctx().db, .home = home(), .app_dir = live::home_app_dir(), .settings = nullptr});
  }
  fs::path hermes_config() const { return home() / ".hermes" / "config.yaml"; }
  fs::path kimi_config() const { return home() / ".kimi-code" / "config.toml"; }

  // Members are initialised before the constructor's body runs, so the variable is already unset
  // when the writer table is built.
  tallowby::testing::ScopedEnv kimi_home_{"KIMI_CODE_HOME", std::nullopt};
};

// models is spliced in as JSON text and must be a valid array. An empty title_model leaves the key
// out altogether, which is different from storing an empty string.
Provider hermes_card(const std::string& id, const std::string& models,
                     const std::string& title_model) {
  Provider p;
  p.id = id;
  p.name = id;
  p.settings_config =
      json_of(R"({"base_url":"http://127.0.0.1:9/v1","api_key":"sk-h","models":)" + models + "}");
  if (!title_model.empty()) {
    p.settings_config["title_generation_model"] = title_model;
  }
  return p;
}

TEST_F(AdditiveLiveFiles, SwitchingHermesPointsTheModelSectionAtTheCardAndKeepsTheRest) {
  // The comments and the sections a switch does not manage are there to be lost: a writer that
  // parsed the file and dumped it again would drop the comments.
  put(hermes_config(),
      "# my hermes setup\n"
      "model:\n"
      "  default: old-model\n"
      "  provider: old\n"
      "  context_length: 64000  # keep this\n"
      "auxiliary:\n"
      "  title_generation:\n"
      "    provider: auto\n"
      "  vision:\n"
      "    model: eyes-1\n"
      "terminal:\n"
      "  backend: local\n");
  store(AppType::Hermes, hermes_card("h1", R"([{"id":"hm-1"},{"id":"hm-2"}])", "tg-1"));

  auto switched = switch_provider(ctx(), AppType::Hermes, "h1");
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_TRUE(switched->warnings.empty());

  // The raw text is searched first, because the parsed configuration below cannot show whether a
  // comment survived.
  const std::string text = file_text(hermes_config());
  EXPECT_NE(text.find("# my hermes setup"), std::string::npos) << text;
  EXPECT_NE(text.find("backend: local"), std::string::npos) << text;
  EXPECT_NE(text.find("eyes-1"), std::string::npos) << text;
  const json::Value live = *tools::hermes::read_live_config();
  // The first model of the card, hm-1, becomes the default and the card's id the provider, while
  // context_length stays from the user's file.
  EXPECT_EQ(live["model"], json_of(R"({"default":"hm-1","provider":"h1","context_length":64000})"));
  // The model is added beside the existing provider key, so the section is merged and not
  // replaced.
  EXPECT_EQ(live["auxiliary"]["title_generation"],
            json_of(R"({"provider":"auto","model":"tg-1"})"));
  EXPECT_EQ(live["auxiliary"]["vision"], json_of(R"({"model":"eyes-1"})"));

  // A card without models keeps the default model; its title model replaces the managed one.
  store(AppType::Hermes, hermes_card("h2", "[]", "tg-2"));
  ASSERT_TRUE(switch_provider(ctx(), AppType::Hermes, "h2"));
  const json::Value second = *tools::hermes::read_live_config();
  // hm-1 is left over from the switch to h1, since h2 has no model to put in its place.
  EXPECT_EQ(second["model"]["default"], "hm-1");
  EXPECT_EQ(second["model"]["provider"], "h2");
  // tg-1 was written by the previous switch and may be replaced; a title model the user typed is
  // kept, as the next test shows.
  EXPECT_EQ(second["auxiliary"]["title_generation"]["model"], "tg-2");
}

TEST_F(AdditiveLiveFiles, HermesTitleModelsTypedByTheUserStay) {
  put(hermes_config(),
      "auxiliary:\n"
      "  title_generation:\n"
      "    provider: auto\n"
      "    model: my-own-titles\n");
  // The card asks for tg-1, but the file already names a title model that no switch has written.
  store(AppType::Hermes, hermes_card("h1", R"([{"id":"hm-1"}])", "tg-1"));
  ASSERT_TRUE(switch_provider(ctx(), AppType::Hermes, "h1"));
  const json::Value live = *tools::hermes::read_live_config();
  EXPECT_EQ(live["auxiliary"]["title_generation"]["model"], "my-own-titles");
  // The file had no model section, so the switch creates one, with no keys beyond the two it
  // manages.
  EXPECT_EQ(live["model"], json_of(R"({"default":"hm-1","provider":"h1"})"));
}

TEST_F(AdditiveLiveFiles, AHermesModelSectionThatIsNoMappingIsAWarningNotAFailedSwitch) {
  // A scalar stands where a mapping is expected, so there is nowhere to put the default and the
  // provider.
  put(hermes_config(), "model: just-a-name\n");
  store(AppType::Hermes, hermes_card("h1", R"([{"id":"hm-1"}])", ""));
  auto switched = switch_provider(ctx(), AppType::Hermes, "h1");
  ASSERT_TRUE(switched) << switched.error().display();
  // The provider entry and the model section are separate steps. A failure in the second is
  // reported with the successful result, as a code followed by a colon and the message.
  ASSERT_EQ(switched->warnings.size(), 1u);
  EXPECT_TRUE(switched->warnings[0].starts_with(
      "hermes_model_defaults_failed:配置错误: Failed to parse Hermes model config: "))
      << switched->warnings[0];
  // The card still counts as written to the live file, since its own entry went in.
  EXPECT_EQ(row(AppType::Hermes, "h1")->meta->live_config_managed, true);
}

TEST_F(AdditiveLiveFiles, AddingAKimiCardToTheLiveFileKeepsTheUsersHandEdits) {
  put(kimi_config(),
      "default_model = \"k1-fast\"\n"
      "\n"
      "[providers.k1]\n"
      "type = \"openai\"\n"
      "base_url = \"https://kimi.example/v1\"\n"
      "api_key = \"sk-old\"\n"
      "\n"
      "[models.k1-fast]\n"
      "provider = \"k1\"\n"
      "model = \"fast\"\n"
      "max_context_size = 8192\n");
  // The listing brings the file's entry in as a card.
  auto imported = list_providers(ctx(), AppType::Kimi);
  ASSERT_TRUE(imported) << imported.error().display();
  ASSERT_TRUE(row(AppType::Kimi, "k1"));

  std::string edited = file_text(kimi_config());
  const std::string old_key = "api_key = \"sk-old\"\n";
  // replace() throws when find() returns npos, so a changed key line would stop the test here
  // instead of passing unnoticed. The new text brings a comment along, which a rewrite of the
  // entry would lose.
  edited.replace(edited.find(old_key), old_key.size(), "# rotated by hand\napi_key = \"sk-new\"\n");
  put(kimi_config(), edited);

  ASSERT_TRUE(add_to_live(ctx(), AppType::Kimi, "k1"));
  // The card still stores sk-old from the listing. Equal bytes show that adding a card whose entry
  // already exists does not write the older values over the user's.
  EXPECT_EQ(file_text(kimi_config()), edited);
  EXPECT_EQ(row(AppType::Kimi, "k1")->meta->live_config_managed, true);
}

Provider card_with_config(const std::string& id, std::string_view config) {
  Provider p = card(id);
  // The parse result is dereferenced unchecked, so config has to be valid JSON.
  p.settings_config = *json::parse(config);
  return p;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the setuid, setgid and sticky bits besides the nine permission bits, so a
  // change in those would be noticed too.
  return st.st_mode & 07777;
}

// A tool's file that its owner made read-only stops a provider switch: the failure names the
// file and says so, every file of the tool keeps its bytes and its mode, and the current card
// stays what it was.
TEST_F(ImportTest, ReadOnlyToolFileRefusesTheSwitchAndNothingChanges) {
  struct Case {
    const char* name;
    AppType app;
    const char* first;   // the card switched to while the file is writable
    const char* second;  // the card the refused switch asks for
    std::vector<const char*> files;  // the tool's files below the home; the first is made 0444
  };
  // Cards a and b differ in both key and address, so a partial write of b would change the file's
  // bytes.
  const Case cases[] = {
      {"claude settings.json",
       AppType::Claude,
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"tok-a","ANTHROPIC_BASE_URL":"https://a.example"}})",
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"tok-b","ANTHROPIC_BASE_URL":"https://b.example"}})",
       {".claude/settings.json"}},
      {"codex config.toml",
       AppType::Codex,
       R"({"auth":{"OPENAI_API_KEY":"sk-a"},"config":"openai_base_url = \"https://a.example/v1\"\n"})",
       R"({"auth":{"OPENAI_API_KEY":"sk-b"},"config":"openai_base_url = \"https://b.example/v1\"\n"})",
       {".codex/config.toml"}},
      {"gemini .env",
       AppType::Gemini,
       R"({"env":{"GEMINI_API_KEY":"g-a","GOOGLE_GEMINI_BASE_URL":"https://a.example"}})",
       R"({"env":{"GEMINI_API_KEY":"g-b","GOOGLE_GEMINI_BASE_URL":"https://b.example"}})",
       {".gemini/.env"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // fresh() comes first, so the writer table is built from the new context and home.
    ctx().tool_writers = writers();
    store(c.app, card_with_config("a", c.first));
    store(c.app, card_with_config("b", c.second));
    // The first switch creates the tool's file, so the locked file is one the service wrote
    // itself.
    auto first = switch_provider(ctx(), c.app, "a");
    ASSERT_TRUE(first) << first.error().display();

    const fs::path locked = home() / c.files.front();
    ASSERT_TRUE(fs::exists(locked));
    // Replacing a file by rename needs write permission on its folder, not on the file. The mode
    // alone would not stop such a write, so the service has to look at it and refuse.
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    // Contents and mode are recorded after the chmod, so an attempt that put 0644 back would show
    // up as well as one that changed the bytes.
    std::map<fs::path, std::pair<std::string, mode_t>> before;
    for (const char* f : c.files) {
      before[home() / f] = {tallowby::testing::read_file(home() / f), mode_of(home() / f)};
    }

    auto refused = switch_provider(ctx(), c.app, "b");
    ASSERT_FALSE(refused);
    const std::string text = refused.error().display();
    // The message must give the full path, so the user knows which file to unlock, and the reason
    // in both languages.
    EXPECT_NE(text.find(locked.string()), std::string::npos) << text;
    EXPECT_NE(text.find("read-only"), std::string::npos) << text;
    EXPECT_NE(text.find("只读"), std::string::npos) << text;
    for (const auto& [path, content] : before) {
      SCOPED_TRACE(path.string());
      EXPECT_EQ(tallowby::testing::read_file(path), content.first);
      EXPECT_EQ(mode_of(path), content.second);
    }
    // The refusal must come without moving the current card, or the list would show b while the
    // tool still runs with a.
    EXPECT_EQ(current_row(c.app), "a");
    std::vector<std::string> strays;
    for (const auto& e : fs::directory_iterator(locked.parent_path())) {
      // Names containing ".tmp." are what an interrupted write would leave beside its target.
      if (e.path().filename().string().find(".tmp.") != std::string::npos) {
        strays.push_back(e.path().string());
      }
    }
    // The streamed part is evaluated only when the check fails, and then the list has a first
    // element.
    EXPECT_TRUE(strays.empty()) << strays.front();

    // Writable again, the same switch goes through.
    ASSERT_EQ(::chmod(locked.c_str(), 0644), 0);
    // Success with nothing changed but the mode shows that the refusal left no lock or half-done
    // state behind.
    auto retried = switch_provider(ctx(), c.app, "b");
    ASSERT_TRUE(retried) << retried.error().display();
    EXPECT_EQ(current_row(c.app), "b");
  }
}

// Editing the current card while its tool's file is read-only: the write fails and says so, the
// tool's file keeps its bytes, and the edit stays stored (Codex alone puts the previous row
// back, as its edit is checked against the file before it is stored).
TEST_F(ImportTest, FailedReapplyOfTheCurrentCardKeepsTheEdit) {
  struct Case {
    const char* name;
    AppType app;
    const char* before;
    const char* edited;
    const char* file;  // below the home; made 0444 before the edit
    bool edit_kept;
  };
  // Before and edited differ in the address alone, so the word "edited" is enough to tell later
  // which version reached the file.
  const Case cases[] = {
      {"claude",
       AppType::Claude,
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"tok-a","ANTHROPIC_BASE_URL":"https://a.example"}})",
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"tok-a","ANTHROPIC_BASE_URL":"https://edited.example"}})",
       ".claude/settings.json", true},
      {"gemini",
       AppType::Gemini,
       R"({"env":{"GEMINI_API_KEY":"g-a","GOOGLE_GEMINI_BASE_URL":"https://a.example"}})",
       R"({"env":{"GEMINI_API_KEY":"g-a","GOOGLE_GEMINI_BASE_URL":"https://edited.example"}})",
       ".gemini/.env", true},
      {"codex",
       AppType::Codex,
       R"({"auth":{"OPENAI_API_KEY":"sk-a"},"config":"openai_base_url = \"https://a.example/v1\"\n"})",
       R"({"auth":{"OPENAI_API_KEY":"sk-a"},"config":"openai_base_url = \"https://edited.example/v1\"\n"})",
       ".codex/config.toml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx().tool_writers = writers();
    store(c.app, card_with_config("a", c.before));
    // The card has to be the current one, because that is what makes an edit reach for the tool's
    // file.
    ASSERT_TRUE(switch_provider(ctx(), c.app, "a"));
    const fs::path locked = home() / c.file;
    // The file is locked after the switch, so the card and the file agree up to the edit.
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    const std::string file_before = tallowby::testing::read_file(locked);

    auto updated = update_provider(ctx(), c.app, std::nullopt, card_with_config("a", c.edited));
    // The call reports failure in all three cases, even where the edited row stays stored; a
    // caller cannot read an error as "nothing was saved".
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().display().find(locked.string()), std::string::npos)
        << updated.error().display();
    EXPECT_EQ(tallowby::testing::read_file(locked), file_before);
    // For Claude and Gemini the row now holds the edited address, while for Codex it is back at
    // the old one.
    EXPECT_EQ(row(c.app, "a")->settings_config, *json::parse(c.edit_kept ? c.edited : c.before));
    EXPECT_EQ(current_row(c.app), "a");

    // Writable again, a switch to the card writes what is stored.
    ASSERT_EQ(::chmod(locked.c_str(), 0644), 0);
    ASSERT_TRUE(switch_provider(ctx(), c.app, "a"));
    // The file shows which version was stored: after the new switch it contains edited.example for
    // Claude and Gemini, but not for Codex.
    EXPECT_EQ(tallowby::testing::read_file(locked).find("edited.example") != std::string::npos,
              c.edit_kept);
  }
}

// After a direct switch to a third-party Codex card with the official login not preserved,
// Codex's auth.json must be gone; one the switch could not take away is reported as a warning.
TEST_F(ImportTest, CodexSwitchWarnsWhenAuthJsonOutlivesAThirdPartySwitch) {
  const std::string login =
      R"({"auth_mode":"chatgpt","tokens":{"access_token":"a","refresh_token":"r","account_id":"x"}})";
  struct Case {
    const char* name;
    bool auth_is_folder;  // a folder stands for an auth.json the switch cannot read or remove
    bool preserve;
    const char* category;
    std::vector<std::string> warnings;
  };
  // The warning needs three things at once: preservation off, a card that is not official, and an
  // auth.json still there afterwards. The other rows each change one of them and expect no
  // warning.
  const Case cases[] = {
      {"left behind", true, false, "custom", {"codex_auth_cleanup_failed"}},
      {"removed by the switch", false, false, "custom", {}},
      {"preservation on", true, true, "custom", {}},
      {"official card", true, false, "official", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The snapshot is a copy, so the changed option takes effect only through update_settings.
    // This has to follow fresh() and come before the switch.
    auto settings = settings::settings_snapshot();
    settings.preserve_codex_official_auth_on_switch = c.preserve;
    ASSERT_TRUE(settings::update_settings(settings));
    // Unlike writers(), this table is given the context's settings, because this test depends on
    // the preservation option.
    ctx().tool_writers = tools::make_tool_writer_table({.db = ctx().db,
                                                        .home = home(),
                                                        .app_dir = live::home_app_dir(),
                                                        .settings = ctx().settings});
    const fs::path auth = home() / ".codex" / "auth.json";
    if (c.auth_is_folder) {
      fs::create_directories(auth);
    } else {
      put(auth, login);
    }
    // The auth part is empty and the token sits in config.toml, so the card itself has nothing to
    // put into auth.json.
    Provider p = card_with_config(
        "third", R"({"auth":{},"config":"model_provider = \"acme\"\n[model_providers.acme]\nbase_url = )"
                 R"(\"https://a.example/v1\"\nexperimental_bearer_token = \"tok\"\n"})");
    p.category = c.category;
    store(AppType::Codex, p);
    // Created inside the loop, the capture ends with the case, and one case's warnings cannot leak
    // into the next.
    Lines warnings(log::Level::Warn);
    auto switched = switch_provider(ctx(), AppType::Codex, "third");
    // A leftover auth.json does not undo the switch, so the result is a success that carries a
    // warning.
    ASSERT_TRUE(switched) << switched.error().display();
    EXPECT_EQ(switched->warnings, c.warnings);
    const auto lines = warnings.take();
    // Other warnings may be logged as well, so the exact line is counted instead of comparing the
    // whole list.
    const bool logged =
        std::ranges::count(lines, std::string("Codex auth.json still present after a "
                                              "preservation-off third-party switch")) == 1;
    EXPECT_EQ(logged, !c.warnings.empty());
    // The plain file has to be gone, while the folder is still there in each case that made one.
    EXPECT_EQ(fs::exists(auth), c.auth_is_folder);
  }
}

// Adding an OpenCode or OpenClaw card writes its entry only when the entry can stand in the
// tool's file: the checks, what the file then holds, and the lines the write logs.
TEST_F(ImportTest, OpenCodeAndOpenClawEntriesAreCheckedBeforeTheyAreWritten) {
  struct Case {
    const char* name;
    AppType app;
    const char* file_before;  // "" for no file
    const char* settings;
    const char* error;    // "" for a write; else the error's key or text
    const char* written;  // the entry the file holds afterwards, compact ("" for none)
    std::vector<std::string> lines;
  };
  // An entry that does not fit the tool's record is still written, as raw JSON after a warning, if
  // it has one of the keys the tool needs. -1 fits no unsigned field, and 4294967296 is one more
  // than the largest 32-bit value. Without any of those keys the card is refused and an entry
  // already in the file stays as it was.
  const Case cases[] = {
      {"opencode: blank npm and no models for a new id", AppType::OpenCode, "",
       R"({"npm":"   ","models":{}})", "provider.opencode.custom_definition_required", "", {}},
      {"opencode: the same for an id the file configures", AppType::OpenCode,
       R"({"provider":{"c":{"npm":"@ai-sdk/anthropic"}}})", R"({"npm":"   ","models":{}})", "",
       R"({"npm":"   ","models":{}})",
       {"info: OpenCode provider 'c' written to live config"}},
      {"opencode: a negative context limit is written as it stands, after a warning",
       AppType::OpenCode, "",
       R"({"npm":"@ai-sdk/openai-compatible","models":{"m":{"limit":{"context":-1}}}})", "",
       R"({"npm":"@ai-sdk/openai-compatible","models":{"m":{"limit":{"context":-1}}}})",
       {"warn: Failed to parse OpenCode provider config for 'c': invalid value: integer `-1`, "
        "expected u64",
        "info: OpenCode provider 'c' written as raw JSON to live config"}},
      {"opencode: neither npm nor options", AppType::OpenCode,
       R"({"provider":{"c":{"npm":"@ai-sdk/anthropic"}}})",
       R"({"models":{"m":{"limit":{"context":-1}}}})",
       "OpenCode provider 'c' has invalid config structure for live config (must contain 'npm' or "
       "'options')",
       R"({"npm":"@ai-sdk/anthropic"})",
       {"warn: Failed to parse OpenCode provider config for 'c': invalid value: integer `-1`, "
        "expected u64"}},
      {"openclaw: the record's written form", AppType::OpenClaw, "",
       R"({"models":[{"reasoning":true,"id":"m"}],"note":1,"baseUrl":"https://x.example"})", "",
       R"({"baseUrl":"https://x.example","models":[{"id":"m","reasoning":true}],"note":1})",
       {"info: OpenClaw provider 'c' written to live config"}},
      {"openclaw: a context window beyond 32 bits", AppType::OpenClaw, "",
       R"({"baseUrl":"https://x.example","models":[{"id":"m","contextWindow":4294967296}]})", "",
       R"({"baseUrl":"https://x.example","models":[{"id":"m","contextWindow":4294967296}]})",
       {"warn: Failed to parse OpenClaw provider config for 'c': invalid value: integer "
        "`4294967296`, expected u32",
        "info: OpenClaw provider 'c' written as raw JSON to live config"}},
      {"openclaw: a model without id", AppType::OpenClaw, "", R"({"models":[{"name":"M"}]})", "",
       R"({"models":[{"name":"M"}]})",
       {"warn: Failed to parse OpenClaw provider config for 'c': missing field `id`",
        "info: OpenClaw provider 'c' written as raw JSON to live config"}},
      {"openclaw: no baseUrl, api or models", AppType::OpenClaw, "", R"({"headers":{"h":1}})",
       "OpenClaw provider 'c' has invalid config structure for live config (must contain "
       "'baseUrl', 'api', or 'models')",
       "",
       {"warn: Failed to parse OpenClaw provider config for 'c': invalid type: integer `1`, "
        "expected a string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx().tool_writers = writers();
    const bool opencode = c.app == AppType::OpenCode;
    const fs::path file =
        home() / (opencode ? ".config/opencode/opencode.json" : ".openclaw/openclaw.json");
    // An empty string means that no file is made, which is not the same as a file without entries.
    if (*c.file_before != '\0') {
      put(file, c.file_before);
    }
    std::vector<std::string> lines;
    log::set_max_level(log::Level::Debug);
    log::set_capture([&](log::Level level, std::string_view target, std::string_view message) {
      // The filter keeps the lines of the live writer alone, so messages from other parts of the
      // service do not disturb the exact comparison.
      if (target == "tallowby_lib::services::provider::live" &&
          (level == log::Level::Info || level == log::Level::Warn)) {
        lines.push_back(fmt::format("{}: {}", level == log::Level::Info ? "info" : "warn",
                                    message));
      }
    });
    auto added = add_provider(ctx(), c.app, card_with_config("c", c.settings));
    // The capture refers to the local vector, so it is taken off right after the call, before an
    // ASSERT can leave the function.
    log::set_capture({});
    log::set_max_level(log::Level::Info);

    if (*c.error == '\0') {
      ASSERT_TRUE(added) << added.error().display();
    } else {
      ASSERT_FALSE(added);
      // An error with a key is compared by it, one without by its text, as the error column holds
      // either.
      EXPECT_EQ(added.error().key.empty() ? added.error().text : added.error().key, c.error);
      // The check comes before the card is stored, so a refused card must leave no row.
      EXPECT_FALSE(row(c.app, "c"));
    }
    EXPECT_EQ(lines, c.lines);
    std::string entry;
    // A refused card for a tool without a file leaves the file absent; entry then stays empty and
    // matches the "" in the table.
    if (fs::exists(file)) {
      auto doc = ctx().tool_writers[c.app].read_live_providers();
      ASSERT_TRUE(doc) << doc.error().display();
      if (doc->contains("c")) {
        entry = json::dump_compact((*doc)["c"]);
      }
    }
    EXPECT_EQ(entry, c.written);
  }
}

// A card's recorded OpenCode format decides the map its entry lands in, whatever keys the entry
// carries: a "v2" card with the legacy `npm` goes into `providers`, a "v1" card with the native
// `package` into `provider`. A card without one is told by its keys.
TEST_F(ImportTest, OpenCodeEntryLandsInTheMapOfTheCardsRecordedFormat) {
  struct Case {
    const char* name;
    std::optional<models::OpenCodeConfigFormat> format;
    const char* file_before;  // "" for no file
    const char* settings;
    const char* file_after;  // compact
  };
  // The first two rows set format and keys against each other, so the result shows which of them
  // decides. A file made by the write gets a "$schema" key, while an existing one without it is
  // not given one.
  const Case cases[] = {
      {"v2 with a legacy key", models::OpenCodeConfigFormat::V2, "",
       R"({"npm":"@ai-sdk/x","package":"@ai-sdk/x","name":"N"})",
       R"({"$schema":"https://opencode.ai/config.json","providers":{"c":{"npm":"@ai-sdk/x",)"
       R"("package":"@ai-sdk/x","name":"N"}}})"},
      {"v1 with a native key", models::OpenCodeConfigFormat::V1,
       R"({"provider":{"c":{"npm":"@ai-sdk/anthropic"}}})", R"({"package":"@ai-sdk/x","name":"N"})",
       R"({"provider":{"c":{"package":"@ai-sdk/x","name":"N"}}})"},
      {"no format, a native key", std::nullopt, "", R"({"package":"@ai-sdk/x","name":"N"})",
       R"({"$schema":"https://opencode.ai/config.json","providers":{"c":{"package":"@ai-sdk/x",)"
       R"("name":"N"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx().tool_writers = writers();
    const fs::path file = home() / ".config/opencode/opencode.json";
    if (*c.file_before != '\0') {
      put(file, c.file_before);
    }
    Provider p = card_with_config("c", c.settings);
    if (c.format) {
      // emplace() creates the meta just for cards with a format; the last case leaves it unset and
      // so takes the way through the keys.
      p.meta.emplace().opencode_config_format = c.format;
    }
    auto added = add_provider(ctx(), AppType::OpenCode, p);
    ASSERT_TRUE(added) << added.error().display();
    auto written = json::parse(tallowby::testing::read_file(file));
    ASSERT_TRUE(written);
    // Comparing the whole document also shows that no second copy landed in the other map.
    EXPECT_EQ(json::dump_compact(*written), c.file_after);
  }
}

// Taking a card out of OpenCode, OpenClaw or Hermes: with the tool's folder present its entry is
// removed and logged; without it there is nothing to remove, and no folder is made.
TEST_F(ImportTest, RemovingFromLiveChecksTheToolsFolder) {
  struct Case {
    AppType app;
    const char* folder;  // below the home
    const char* tool;
    const char* settings;
  };
  const Case cases[] = {
      {AppType::OpenCode, ".config/opencode", "OpenCode",
       R"({"npm":"@ai-sdk/openai-compatible","models":{"m":{}}})"},
      {AppType::OpenClaw, ".openclaw", "OpenClaw", R"({"baseUrl":"https://x.example"})"},
      {AppType::Hermes, ".hermes", "Hermes",
       R"({"base_url":"http://127.0.0.1:9/v1","api_key":"sk-h","models":[{"id":"hm-1"}]})"},
  };
  for (const Case& c : cases) {
    for (const bool folder_exists : {true, false}) {
      SCOPED_TRACE(fmt::format("{} folder {}", c.tool, folder_exists ? "present" : "absent"));
      fresh();
      ctx().tool_writers = writers();
      // Adding through the service creates the folder along with the entry. store() puts in the
      // row alone, which gives a card whose tool has no folder.
      if (folder_exists) {
        ASSERT_TRUE(add_provider(ctx(), c.app, card_with_config("c", c.settings)));
        // This makes sure that the entry was really there, or its absence after the removal would
        // prove nothing.
        ASSERT_TRUE(ctx().tool_writers[c.app].has_live_provider("c").value());
      } else {
        store(c.app, card_with_config("c", c.settings));
      }
      std::vector<std::string> lines;
      log::set_max_level(log::Level::Debug);
      log::set_capture([&](log::Level level, std::string_view target, std::string_view message) {
        // Warnings are left out here, and whatever else the live writer logs is collected.
        if (target == "tallowby_lib::services::provider::live" && level != log::Level::Warn) {
          lines.emplace_back(message);
        }
      });
      auto removed = remove_from_live(ctx(), c.app, "c");
      // The capture is removed before the ASSERT, because its lambda refers to a vector that dies
      // with this pass of the loop.
      log::set_capture({});
      log::set_max_level(log::Level::Info);
      ASSERT_TRUE(removed) << removed.error().display();
      const std::string expected =
          folder_exists
              ? fmt::format("{} provider 'c' removed from live config", c.tool)
              : fmt::format("{} config directory doesn't exist, skipping removal of 'c'", c.tool);
      EXPECT_EQ(lines, std::vector<std::string>{expected});
      // An absent folder must still be absent, since making it would look like an installed tool.
      EXPECT_EQ(fs::exists(home() / c.folder), folder_exists);
      if (folder_exists) {
        EXPECT_FALSE(ctx().tool_writers[c.app].has_live_provider("c").value());
      }
      // The flag is cleared in both cases, so the card no longer counts as managed even when there
      // was nothing to remove.
      EXPECT_EQ(row(c.app, "c")->meta->live_config_managed, false);
    }
  }
}

// MCode's custom_provider section also holds the providers of MCode's own sign-ins ("kind" other
// than "custom"): the provider list takes only the user's custom ones, and a section that is no
// mapping is an error instead of an empty list.
TEST_F(ImportTest, McodeListingTakesOnlyCustomProviders) {
  // Either variable could lead the tool to another data folder, so both are unset before the
  // writers are built.
  tallowby::testing::ScopedEnv minimax{"MINIMAX_DATA_DIR", std::nullopt};
  tallowby::testing::ScopedEnv mavis{"MAVIS_DATA_DIR", std::nullopt};
  ctx().tool_writers = writers();
  const fs::path config = home() / ".minimax" / "config.yaml";
  // "plain" has no kind and is still listed, so a missing kind counts as custom; the oauth entry
  // is the one left out.
  put(config,
      "custom_provider:\n"
      "  mine: {kind: custom, base_url: 'https://m.example'}\n"
      "  account: {kind: oauth, base_url: 'https://a.example'}\n"
      "  plain: {base_url: 'https://p.example'}\n");
  auto listed = list_providers(ctx(), AppType::Mcode);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> ids;
  for (const auto& [id, p] : *listed) {
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "plain"}));

  // A sequence cannot be read as providers by id. An empty list would look as if the user had
  // none, so the call has to fail.
  put(config, "custom_provider:\n  - mine\n");
  auto refused = list_providers(ctx(), AppType::Mcode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Invalid MCode custom_provider configuration");
}

// Switching Claude Desktop to its own sign-in takes the gateway keys out of the 3P
// configuration's "enterpriseConfig" (and drops the object once it is empty); the user's other
// keys, inside it and at the root, stay.
TEST_F(ImportTest, OfficialClaudeDesktopCardClearsTheManagedEnterpriseKeys) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const std::string managed =
      R"("disableDeploymentModeChooser":true,"inferenceGatewayApiKey":"k",)"
      R"("inferenceGatewayAuthScheme":"bearer","inferenceGatewayBaseUrl":"https://gw.example",)"
      R"("inferenceProvider":"gateway")";
  const std::string only_managed =
      R"({"deploymentMode":"3p","enterpriseConfig":{)" + managed + "}}";
  // The user's root key has the same name, inferenceProvider, as a managed key inside the object.
  // It must survive, so keys are to be removed from enterpriseConfig and not by name throughout
  // the file.
  const std::string with_own = R"({"deploymentMode":"3p","enterpriseConfig":{"orgPolicy":1,)" +
                               managed + R"(},"inferenceProvider":"vertex"})";
  // The c_str() pointers refer to the strings above, which have to outlive the table. In both rows
  // deploymentMode turns from 3p to 1p; enterpriseConfig disappears in the first and keeps
  // orgPolicy in the second.
  const Case cases[] = {
      {"only managed keys", only_managed.c_str(), R"({"deploymentMode":"1p"})"},
      {"the user's own keys", with_own.c_str(),
       R"({"deploymentMode":"1p","enterpriseConfig":{"orgPolicy":1},"inferenceProvider":"vertex"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ctx().tool_writers = writers();
    const auto paths =
        tools::claude_desktop::claude_desktop_config_dir(std::nullopt, live::home_app_dir());
    put(paths.three_p_config, c.before);
    // The card's settings are empty, so the change to the file comes from the switch to an
    // official card and not from stored values.
    Provider official = card_with_config("claude-desktop-official", "{}");
    official.category = "official";
    store(AppType::ClaudeDesktop, official);
    auto switched = switch_provider(ctx(), AppType::ClaudeDesktop, "claude-desktop-official");
    ASSERT_TRUE(switched) << switched.error().display();
    // Parsing and dumping removes the file's layout from the comparison, but an emptied
    // enterpriseConfig left behind would still show.
    EXPECT_EQ(json::dump_compact(*json::parse(tallowby::testing::read_file(paths.three_p_config))),
              c.after);
  }
}

}  // namespace
}  // namespace tallowby::services::provider::testing
