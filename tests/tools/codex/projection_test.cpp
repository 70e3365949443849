/*
 * Checks the two steps that bring a stored Codex provider into a user's config.toml.
 * codex_live_config reads the settings, an auth object beside a TOML string, and either refuses
 * them with a localised error or yields a provider choice with its model keys and nested keys.
 * codex_live_projection then edits an already parsed document in place, as a CodexProjection tells
 * it. Most expected results are whole TOML texts compared character by character, so key order,
 * comments and blank lines count as behaviour. The golden test joins both steps and compares the
 * output with stored files, which it can also rewrite.
 */
#include "tools/codex/projection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/codex/support.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;

// auth_json must be valid JSON, because the parse result is dereferenced unchecked. The config
// goes in as plain text and is not parsed here, which lets a case hand over broken TOML and see
// how codex_live_config refuses it.
json::Value settings_of(std::string_view auth_json, std::string_view config) {
  json::Value v = json::Value::object();
  v["auth"] = *json::parse(auth_json);
  v["config"] = std::string(config);
  return v;
}

// The names are looked up by variant index, so their order must follow the alternatives of
// CodexProviderChoice. Reordering or adding an alternative means changing this array too, or cases
// will be compared with the wrong name.
const char* choice_name(const CodexProviderChoice& c) {
  constexpr const char* kNames[] = {"Official", "Custom", "BuiltIn", "Unspecified"};
  return kNames[c.index()];
}

// Puts a copy of the table under the key t of a fresh document, so each expected text starts with
// [t]. Printing the table instead of comparing values makes the order of its keys part of the
// check.
std::string table_text(const toml::Table& t) {
  toml::Document doc;
  doc.root().insert("t", toml::Item(t));
  return doc.to_string();
}

// A Custom result carries an adjusted table, not the one from the config. For ollama, wire_api =
// "chat" comes back as "responses", and a table with no name gets one appended at its end:
// "Custom" for ollama, "p" for the provider id p. Without a table, ollama stays BuiltIn, while an
// unknown id such as "mine" is an error.
TEST(CodexLiveConfig, ChoicesAndRefusals) {
  struct Case {
    const char* what;
    // A key made only of blanks counts as no key. With "  " here the table's own token is used
    // instead, and " t " is trimmed to "t".
    const char* auth;
    const char* config;
    // Decides before the config is considered: text that selects provider x without a table for it
    // still gives Official, not the missing-table error.
    bool official = false;
    // Concerns a provider with requires_openai_auth = true and no key. With false it is refused
    // under official_auth_fallback; with true it is accepted as Custom with NoCredential, and the
    // flag is taken out of the table. A bare "openai" selection without a key is refused even when
    // this is true.
    bool allow_fallback = false;
    const char* choice = nullptr;     // expected choice, or
    const char* error_key = nullptr;  // expected localised error key
    // Compared only for a Custom result, so the built-in cases leave it empty. With the key "sk"
    // present, env_key gives EnvKey and an auth table gives OtherAuth. An Authorization header, in
    // whatever letter case, also gives OtherAuth, unless requires_openai_auth is set as well: then
    // the key is added to the table and the mode is BearerToken.
    std::optional<CredentialMode> credential = std::nullopt;
    const char* table = nullptr;  // expected custom/override table text
  } cases[] = {
      {"empty config with key", R"({"OPENAI_API_KEY":"sk"})", "", false, false, nullptr,
       "provider.codex.config.missing"},
      {"empty config without key", "{}", "", false, false, "Unspecified"},
      {"official ignores everything", R"({"OPENAI_API_KEY":"sk"})", "model_provider = \"x\"", true,
       false, "Official"},
      {"custom id without table", "{}", "model_provider = \"mine\"", false, false, nullptr,
       "provider.codex.config.no_custom_provider"},
      {"openai with base url", R"({"OPENAI_API_KEY":"sk"})",
       "model_provider = \"openai\"\nopenai_base_url = \"https://gw/v1\"", false, false, "Custom",
       nullptr, CredentialMode::BearerToken,
       "[t]\nname = \"Custom\"\nbase_url = \"https://gw/v1\"\nwire_api = \"responses\"\n"
       "experimental_bearer_token = \"sk\"\n"},
      {"openai bare with key", R"({"OPENAI_API_KEY":"sk"})", "model_provider = \"openai\"", false,
       false, nullptr, "provider.codex.config.no_custom_provider"},
      {"openai bare without key", "{}", "model_provider = \"openai\"", false, true, nullptr,
       "provider.codex.config.official_auth_fallback"},
      {"ollama table becomes custom", "{}",
       "model_provider = \"ollama\"\n[model_providers.ollama]\nbase_url = \"http://h:11434/v1\"\n"
       "wire_api = \"chat\"",
       false, false, "Custom", nullptr, CredentialMode::NoCredential,
       "[t]\nbase_url = \"http://h:11434/v1\"\nwire_api = \"responses\"\nname = \"Custom\"\n"},
      {"ollama without table", "{}", "model_provider = \"ollama\"", false, false, "BuiltIn"},
      {"bedrock keeps override", "{}",
       "model_provider = \"amazon-bedrock\"\n[model_providers.amazon-bedrock]\nregion = \"eu\"",
       false, false, "BuiltIn", nullptr, std::nullopt, "[t]\nregion = \"eu\"\n"},
      {"env_key keeps requires flag", R"({"OPENAI_API_KEY":"sk"})",
       "model_provider = \"p\"\n[model_providers.p]\nenv_key = \"K\"\nrequires_openai_auth = true",
       false, false, "Custom", nullptr, CredentialMode::EnvKey,
       "[t]\nenv_key = \"K\"\nrequires_openai_auth = true\nname = \"p\"\n"},
      {"auth table loses requires flag", R"({"OPENAI_API_KEY":"sk"})",
       "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\nrequires_openai_auth = true\n"
       "auth = { command = \"tok\" }",
       false, false, "Custom", nullptr, CredentialMode::OtherAuth,
       "[t]\nname = \"P\"\nauth = { command = \"tok\" }\n"},
      {"authorization header", R"({"OPENAI_API_KEY":"sk"})",
       "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\n"
       "http_headers = { AuThOrIzAtIoN = \"Bearer x\" }",
       false, false, "Custom", nullptr, CredentialMode::OtherAuth,
       "[t]\nname = \"P\"\nhttp_headers = { AuThOrIzAtIoN = \"Bearer x\" }\n"},
      {"authorization header with requires flag takes the key", R"({"OPENAI_API_KEY":"sk"})",
       "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\nrequires_openai_auth = true\n"
       "http_headers = { Authorization = \"Bearer x\" }",
       false, false, "Custom", nullptr, CredentialMode::BearerToken,
       "[t]\nname = \"P\"\nrequires_openai_auth = true\n"
       "http_headers = { Authorization = \"Bearer x\" }\nexperimental_bearer_token = \"sk\"\n"},
      {"login fallback refused", "{}",
       "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\nrequires_openai_auth = true",
       false, false, nullptr, "provider.codex.config.official_auth_fallback"},
      {"login fallback allowed", "{}",
       "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\nrequires_openai_auth = true",
       false, true, "Custom", nullptr, CredentialMode::NoCredential, "[t]\nname = \"P\"\n"},
      {"top-level base_url", "{}", "base_url = \"https://b/v1\"", false, false, "Custom", nullptr,
       CredentialMode::NoCredential,
       "[t]\nname = \"Custom\"\nbase_url = \"https://b/v1\"\nwire_api = \"responses\"\n"},
      {"table token used when auth has none", R"({"OPENAI_API_KEY":"  "})",
       "model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \" t \"", false,
       false, "Custom", nullptr, CredentialMode::BearerToken,
       "[t]\nexperimental_bearer_token = \"t\"\nname = \"p\"\n"},
      {"invalid toml", "{}", "model = [", false, false, nullptr, "provider.codex.config.invalid"},
  };
  for (const auto& c : cases) {
    auto r = codex_live_config(settings_of(c.auth, c.config), c.official, c.allow_fallback);
    // A set error_key marks a case that must fail. The loop moves on afterwards because a failed
    // result has no choice to look at.
    if (c.error_key != nullptr) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().key, c.error_key) << c.what;
      continue;
    }
    // Has to be an ASSERT, since the lines below dereference r. The price is that one unexpected
    // refusal ends the test and the remaining cases do not run.
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_STREQ(choice_name(r->choice), c.choice) << c.what;
    if (const auto* custom = std::get_if<ChoiceCustom>(&r->choice)) {
      EXPECT_EQ(custom->credential, c.credential) << c.what;
      EXPECT_EQ(table_text(custom->table), c.table) << c.what;
    }
    // The table is optional for a built-in provider. Plain ollama expects none and skips this
    // block, while amazon-bedrock keeps its region = "eu" as an override.
    if (const auto* built_in = std::get_if<ChoiceBuiltIn>(&r->choice); built_in && c.table) {
      ASSERT_TRUE(built_in->override_table) << c.what;
      EXPECT_EQ(table_text(*built_in->override_table), c.table) << c.what;
    }
  }
}

// Settings of the wrong shape are reported before any TOML matters: first a value that is not an
// object, then an object without auth. These two compare the text field, the last one the English
// field.
TEST(CodexLiveConfig, SettingsShapeAndNamesInNoProviderErrors) {
  EXPECT_EQ(codex_live_config(json::Value::array(), false, false).error().text,
            "Codex 供应商配置必须是 JSON 对象");
  EXPECT_EQ(codex_live_config(json::Value{{"config", ""}}, false, false).error().text,
            "Codex 供应商配置缺少 'auth' 字段");
  // The selected id has to appear twice in the message, once as the selector and once in the name
  // of the table the user would have to add.
  auto e = codex_live_config(settings_of("{}", "model_provider = \"zz\""), false, false).error();
  EXPECT_EQ(e.en,
            "The Codex config selects model_provider = \"zz\" but has no "
            "[model_providers.zz] table");
}

// Follows one full config through the conversion. Provider p is rendered under the fixed id
// custom, the key from auth becomes its experimental_bearer_token, the remark after model is lost,
// and the [agents] keys are kept apart as nested keys that the rendered section leaves out.
TEST(CodexLiveConfig, CarriesModelKeysAndRendersItsOwnSection) {
  auto r = codex_live_config(
      settings_of(R"({"OPENAI_API_KEY":"sk-1"})",
                  "model = \"m\" # note\nmodel_reasoning_effort = \"high\"\n"
                  "model_catalog_json = \"/x/tallowby-model-catalog.json\"\n"
                  "web_search = \"disabled\"\nmodel_provider = \"p\"\n"
                  "[agents]\ndefault_subagent_model = \"small\"\nmax_threads = 4\n"
                  "[model_providers.p]\nname = \"P\"\nbase_url = \"https://p/v1\"\n"),
      false, false);
  ASSERT_TRUE(r);
  // The section below prints model, model_reasoning_effort and web_search, so one of these three
  // is held outside model_keys.
  ASSERT_EQ(r->model_keys.size(), 2u);  // the program's own catalogue is not carried
  ASSERT_EQ(r->nested_keys.size(), 2u);
  EXPECT_EQ(r->nested_keys[0].first, (live::KeyPath{"agents", "default_subagent_model"}));
  EXPECT_EQ(r->nested_keys[1].first, (live::KeyPath{"agents", "max_threads"}));
  // True because the key sk-1 now sits in the provider table as a bearer token.
  EXPECT_TRUE(codex_live_config_holds_secret(*r));
  EXPECT_EQ(codex_model_provider_section(*r),
            "model = \"m\"\nmodel_reasoning_effort = \"high\"\nweb_search = \"disabled\"\n"
            "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"P\"\n"
            "base_url = \"https://p/v1\"\nexperimental_bearer_token = \"sk-1\"\n");
}

// ---- projection ----------------------------------------------------------------------------

std::string project(std::string_view live, const CodexProjection& p,
                    std::string_view path = "/home/u/.codex/config.toml") {
  // Only EXPECT can be used here, as the ASSERT macros return void and this function returns a
  // string. Callers therefore have to pass valid TOML. The path is not opened by this helper; its
  // folder matters because the program's catalogue path is built from it.
  auto doc = toml::parse(live);
  EXPECT_TRUE(doc) << live;
  auto r = codex_live_projection(p, path, *doc);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return doc->to_string();
}

// Meant for valid TOML only. The table is returned by value, so it outlives the document it was
// parsed from.
toml::Table table_of(std::string_view text) {
  auto doc = toml::parse(text);
  return doc->root();
}

// The projection owns the model line. An empty projection deletes it along with its trailing
// comment, but a new model only replaces the value, so the user's "# keep me" survives. Unrelated
// keys such as approval_policy stay in both cases.
TEST(CodexProjection, ModelLineAndItsComment) {
  const std::string live = "model = \"old\" # keep me\napproval_policy = \"never\"\n";
  CodexProjection none;
  EXPECT_EQ(project(live, none), "approval_policy = \"never\"\n");
  CodexProjection with_model;
  with_model.model_keys.emplace_back("model", toml::Value::string("new"));
  EXPECT_EQ(project(live, with_model), "model = \"new\" # keep me\napproval_policy = \"never\"\n");
}

// Covers what happens to entries under model_providers. A user's table under openai or ollama is
// renamed to tallowby, or to tallowby-2 when that name is taken. A new model_provider line is
// written above the first table header, because TOML would otherwise read it as part of that
// table. An inline container has no header, so there the line simply follows it.
TEST(CodexProjection, ContainerRules) {
  struct Case {
    const char* what;
    const char* live;
    // An empty projection means no provider: the model_provider line selecting custom is removed
    // and so is the entry's bearer token, while the rest of the entry stays. A custom target
    // replaces the entry's whole content, so extra = 1 disappears, yet the comments around its
    // header remain.
    CodexProjection projection;
    const char* expected;
  } cases[] = {
      {"user openai table moves to tallowby",
       "[model_providers.openai]\nname = \"Mine\"\nbase_url = \"https://m/v1\"\n",
       {},
       "[model_providers.tallowby]\nname = \"Mine\"\nbase_url = \"https://m/v1\"\n"},
      {"tallowby taken: tallowby-2",
       "[model_providers.tallowby]\nname = \"A\"\n[model_providers.ollama]\nname = \"B\"\n",
       {},
       "[model_providers.tallowby]\nname = \"A\"\n[model_providers.tallowby-2]\nname = \"B\"\n"},
      {"proxy-managed reserved entry dropped",
       "x = 1\n[model_providers.openai]\nexperimental_bearer_token = \"PROXY_MANAGED\"\n",
       {},
       "x = 1\n"},
      {"stale official entry dropped, profile's kept",
       "[profiles.p]\nmodel_provider = \"kept\"\n[model_providers.tallowby-official]\nname = "
       "\"O\"\n[model_providers.kept]\nexperimental_bearer_token = \"PROXY_MANAGED\"\n",
       {},
       "[profiles.p]\nmodel_provider = \"kept\"\n[model_providers.kept]\n"
       "experimental_bearer_token = \"PROXY_MANAGED\"\n"},
      {"recorded entry dropped",
       "[model_providers.old]\nbase_url = \"https://r/v1\"\n[model_providers.mine]\n"
       "base_url = \"https://r/v1\"\n",
       CodexProjection{.recorded_entries = {{"old", "https://r/v1"}}},
       "[model_providers.mine]\nbase_url = \"https://r/v1\"\n"},
      {"no provider strips the custom key",
       "model_provider = \"custom\"\n[model_providers.custom]\nname = \"C\"\n"
       "experimental_bearer_token = \"sk\"\n",
       {},
       "[model_providers.custom]\nname = \"C\"\n"},
      {"custom target replaces content, keeps header comment",
       "# mine\n[model_providers.custom] # here\nname = \"Old\"\nextra = 1\n",
       CodexProjection{.target = TargetCustom{table_of("name = \"New\"\nbase_url = \"u\"")}},
       "model_provider = \"custom\"\n# mine\n[model_providers.custom] # here\nname = \"New\"\n"
       "base_url = \"u\"\n"},
      {"inline container stays inline", "model_providers = { custom = { name = \"Old\" } }\n",
       CodexProjection{.target = TargetCustom{table_of("name = \"New\"")}},
       "model_providers = { custom = { name = \"New\" } }\nmodel_provider = \"custom\"\n"},
      {"official login points an existing custom entry at the router",
       "[model_providers.custom]\nname = \"Old\"\n",
       CodexProjection{.target = TargetOfficialLogin{"http://127.0.0.1:15721/v1"}},
       "[model_providers.custom]\nname = \"custom\"\nbase_url = \"http://127.0.0.1:15721/v1\"\n"
       "wire_api = \"responses\"\nexperimental_bearer_token = \"PROXY_MANAGED\"\n"},
      {"implicit parent for a new entry", "model = \"m\"\n",
       CodexProjection{.target = TargetOfficialAsCustom{}},
       "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"OpenAI\"\n"
       "requires_openai_auth = true\nsupports_websockets = true\nwire_api = \"responses\"\n"},
      {"official at url without custom", "model_provider = \"x\" # sel\n",
       CodexProjection{.target = TargetOfficialAtUrl{"https://gw/v1/", false}},
       "openai_base_url = \"https://gw/v1/\"\n"},
      {"official at url as custom trims the slash", "",
       CodexProjection{.target = TargetOfficialAtUrl{"https://gw/v1//", true}},
       "model_provider = \"custom\"\n\n[model_providers.custom]\nname = \"OpenAI\"\n"
       "requires_openai_auth = true\nsupports_websockets = false\nwire_api = \"responses\"\n"
       "base_url = \"https://gw/v1\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project(c.live, c.projection), c.expected) << c.what;
  }
}

// Cleans up keys from earlier writes while leaving the user's own. Top-level wire_api and base_url
// go, and so do the two known keys under [agents], but other = 1 keeps that table alive. The
// [memories] table does not exist yet and is created at the end.
TEST(CodexProjection, StaleKeysPreviousFieldsNestedKeysAndCatalogue) {
  CodexProjection p;
  // A previous field is removed only while the live value still equals the recorded one. The limit
  // is 5 in both places and goes; hide_agent_reasoning was recorded as true but reads false now,
  // so it counts as changed by the user and stays.
  p.previous_own_fields = {{"tool_output_token_limit", toml::Value::integer(5)},
                           {"hide_agent_reasoning", toml::Value::boolean(true)}};
  p.nested_keys = {{{"memories", "extract_model"}, toml::Value::string("mini")}};
  // Takes precedence over the user's own "/mine.json", which is overwritten with the program's
  // catalogue path.
  p.program_catalog = true;
  const std::string live =
      "wire_api = \"chat\"\nbase_url = \"b\"\nmodel_catalog_json = \"/mine.json\"\n"
      "tool_output_token_limit = 5\nhide_agent_reasoning = false\n"
      "[agents]\ndefault_subagent_model = \"x\"\nmax_threads = 2\nother = 1\n";
  EXPECT_EQ(project(live, p),
            "model_catalog_json = \"/home/u/.codex/tallowby-model-catalog.json\"\n"
            "hide_agent_reasoning = false\n[agents]\nother = 1\n\n[memories]\n"
            "extract_model = \"mini\"\n");
  // With this desktop switch on, the catalogue is written as a bare file name instead of an
  // absolute path. The new key has to land above [desktop] to remain a top-level key.
  EXPECT_EQ(project("[desktop]\nrunCodexInWindowsSubsystemForLinux = true\n", p),
            "model_catalog_json = \"tallowby-model-catalog.json\"\n[desktop]\n"
            "runCodexInWindowsSubsystemForLinux = true\n\n[memories]\nextract_model = \"mini\"\n");
}

// A projection is refused when the document has a plain value where a table is needed, or when the
// selected profile would override the route. In the last case the profile's openai_base_url is
// what gets reported, not its model_provider = "openai".
TEST(CodexProjection, ShapeAndRouteRefusals) {
  struct Case {
    const char* live;
    CodexProjection projection;
    live::LiveError::Kind kind;
    std::string detail;  // key path or profile/key
  } cases[] = {
      {"model_providers = \"x\"\n", {}, live::LiveError::Kind::Shape, "model_providers"},
      {"memories = 3\n",
       CodexProjection{.nested_keys = {{{"memories", "extract_model"}, toml::Value::string("m")}}},
       live::LiveError::Kind::Shape, "memories"},
      {"profile = \"p\"\n[profiles.p]\nmodel_provider = \"other\"\n",
       CodexProjection{.target = TargetCustom{table_of("name = \"n\"")}},
       live::LiveError::Kind::Route, "p/model_provider"},
      {"profile = \"p\"\n[profiles.p]\nmodel_provider = \"openai\"\nopenai_base_url = \"u\"\n",
       {},
       live::LiveError::Kind::Route,
       "p/openai_base_url"},
  };
  for (const auto& c : cases) {
    auto doc = toml::parse(c.live);
    ASSERT_TRUE(doc);
    auto r = codex_live_projection(c.projection, "/c/config.toml", *doc);
    ASSERT_FALSE(r) << c.live;
    EXPECT_EQ(r.error().kind, c.kind) << c.live;
    // Each kind of error is described by its own fields: Shape by the key path, Route by the
    // profile and the key inside it.
    std::string detail = c.kind == live::LiveError::Kind::Shape
                             ? live::key_path_display(r.error().key_path)
                             : r.error().profile + "/" + r.error().key;
    EXPECT_EQ(detail, c.detail) << c.live;
  }
  // The counterpart to the refused profile: one that already selects custom agrees with the
  // target, so the projection goes through.
  auto doc = toml::parse("profile = \"p\"\n[profiles.p]\nmodel_provider = \"custom\"\n");
  EXPECT_TRUE(codex_live_projection(
      CodexProjection{.target = TargetCustom{table_of("name = \"n\"")}}, "/c/config.toml", *doc));
}

// Only a real token makes a projection secret. A table built for the proxy does not, and neither
// does env_key, which names a variable and not its value.
TEST(CodexProjection, BearerTokenProjectionIsPrivate) {
  EXPECT_TRUE(codex_projection_holds_secret(
      CodexProjection{.target = TargetCustom{table_of("experimental_bearer_token = \"sk\"")}}));
  EXPECT_FALSE(codex_projection_holds_secret(CodexProjection{
      .target = TargetCustom{proxy_managed_provider_table("custom", "http://x", false)}}));
  EXPECT_FALSE(codex_projection_holds_secret(
      CodexProjection{.target = TargetCustom{table_of("env_key = \"K\"")}}));
}

// A catalogue counts as the program's own by its file name, whatever folder it is in. A path
// without a file name, such as "/", and a config that does not parse both give false.
TEST(CodexCatalogFiles, ProgramCatalogueReferences) {
  EXPECT_TRUE(is_program_catalog_file("/a/b/tallowby-model-catalog.json"));
  EXPECT_FALSE(is_program_catalog_file("/a/b/other.json"));
  EXPECT_FALSE(is_program_catalog_file("/"));
  EXPECT_TRUE(
      config_references_program_catalog("model_catalog_json = \"tallowby-model-catalog.json\""));
  EXPECT_FALSE(config_references_program_catalog("model_catalog_json = ["));
  EXPECT_EQ(strip_user_model_catalog("a = 1\nmodel_catalog_json = \"/mine.json\"\n"), "a = 1\n");
  // An empty optional means there was nothing to strip: the program's own reference is left alone,
  // while a user's "/mine.json" line is removed above.
  EXPECT_EQ(strip_user_model_catalog("model_catalog_json = \"/x/tallowby-model-catalog.json\""),
            std::nullopt);
}

// ---- golden projections ------------------------------------------------------------------------

CodexProjection golden_target(std::string_view name) {
  // Built through the real conversion, so the custom golden files also change when
  // codex_live_config changes the table or the model keys. The other targets do not use it.
  auto provider = codex_live_config(
      settings_of(R"({"OPENAI_API_KEY":"sk-provider"})",
                  "model = \"deepseek-chat\"\nmodel_reasoning_effort = \"medium\"\n"
                  "model_provider = \"ds\"\n[model_providers.ds]\nname = \"DeepSeek\"\n"
                  "base_url = \"https://api.deepseek.com/v1\"\nwire_api = \"chat\"\n"),
      false, false);
  CodexProjection p;
  // A name without a branch, here "no_provider", falls through and returns the empty projection.
  if (name == "custom") {
    p.target = TargetCustom{std::get<ChoiceCustom>(provider->choice).table};
    p.model_keys = provider->model_keys;
    p.program_catalog = true;
  } else if (name == "builtin") {
    p.target = TargetBuiltIn{"amazon-bedrock", table_of("region = \"eu-west-1\"")};
    p.model_keys = {{"model", toml::Value::string("anthropic.claude")}};
  } else if (name == "official_login") {
    p.target = TargetOfficialLogin{"http://127.0.0.1:15721/v1"};
  } else if (name == "official_at_url") {
    p.target = TargetOfficialAtUrl{"http://127.0.0.1:15721/v1", true};
    p.extra_keys = {{"web_search", toml::Value::string("disabled")}};
  }
  return p;
}

// Runs two fixtures against five targets, giving ten files named like user_config.custom.toml. The
// fixed default path of project keeps the output the same on every machine.
TEST(CodexProjection, GoldenProjectionsOfTheFixtures) {
  // Only the presence of the variable counts, so setting it to 0 or to nothing also turns on
  // rewriting.
  const bool update = std::getenv("TALLOWBY_UPDATE_GOLDEN") != nullptr;
  for (const char* fixture : {"user_config", "inline_config"}) {
    for (const char* target :
         {"custom", "builtin", "official_login", "official_at_url", "no_provider"}) {
      std::string out =
          project(testing::fixture(std::string(fixture) + ".toml"), golden_target(target));
      // Checked apart from the comparison, so that a golden file cannot quietly record output that
      // is not valid TOML.
      EXPECT_TRUE(toml::parse(out)) << fixture << "/" << target;
      fs::path golden =
          testing::fixture_dir() / "golden" / (std::string(fixture) + "." + target + ".toml");
      // In this mode the file is written and then read straight back, so the output is compared
      // with itself. Only a run without the variable tests anything against the stored text.
      if (update) {
        testing::put(golden, out);
      }
      EXPECT_EQ(out, testing::slurp(golden)) << fixture << "/" << target;
    }
  }
}

}  // namespace
}  // namespace tallowby::tools::codex
