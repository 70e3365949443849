// Provider settings checks: one table of (tool, card, expected failure), the MCode check, the
// Claude model keys and the usage script's redundant credentials.

#include "services/provider/checks.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::provider {
namespace {

using models::AppType;

models::Provider card(json::Value settings, std::optional<std::string> category = std::nullopt) {
  models::Provider p;
  p.id = "p1";
  p.settings_config = std::move(settings);
  p.category = std::move(category);
  return p;
}

models::Provider with_multiplier(std::string text) {
  models::Provider p = card(json::Value::object());
  p.meta.emplace();
  p.meta->billing_multiplier = std::move(text);
  return p;
}

models::Provider with_icon(std::string icon) {
  models::Provider p = card(json::Value::object());
  p.icon = std::move(icon);
  return p;
}

models::Provider with_interval(std::uint64_t minutes) {
  models::Provider p = card(json::Value::object());
  p.meta.emplace();
  p.meta->usage_script.emplace();
  p.meta->usage_script->auto_query_interval = minutes;
  return p;
}

// The failure's key (localised errors) or text (the others); "" for success.
std::string failure(const Status& s) {
  if (s) {
    return "";
  }
  return s.error().kind == ErrorKind::Localized ? s.error().key : s.error().text;
}

TEST(ProviderSettingsCheck, Table) {
  const std::string multiplier_error = "Billing multiplier must be a decimal from 0 to 1000.";
  struct Case {
    const char* name;
    AppType app;
    models::Provider provider;
    std::string expected;  // "*": any failure
    bool tool_check_runs;
  };
  const json::Value codex_auth = {{"auth", json::Value::object()}};
  const Case cases[] = {
      {"multiplier 1000", AppType::Claude, with_multiplier("1000"), "", false},
      {"multiplier just above", AppType::Claude, with_multiplier("1000.0001"), multiplier_error,
       false},
      {"multiplier negative", AppType::Claude, with_multiplier("-1"), multiplier_error, false},
      {"multiplier exponent", AppType::Claude, with_multiplier("1e3"), multiplier_error, false},
      {"multiplier empty", AppType::Claude, with_multiplier(""), multiplier_error, false},
      {"icon not an image", AppType::Claude, with_icon("data:text/plain;base64,aGVsbG8="),
       "provider.icon.invalid", false},
      {"icon name", AppType::Claude, with_icon("openai"), "", false},
      {"claude not object", AppType::Claude, card(json::Value::array()),
       "provider.claude.settings.not_object", false},
      {"codex config null", AppType::Codex,
       card({{"auth", json::Value::object()}, {"config", nullptr}}), "", true},
      {"codex config number", AppType::Codex,
       card({{"auth", json::Value::object()}, {"config", 5}}), "provider.codex.config.invalid_type",
       false},
      {"codex without auth", AppType::Codex, card(json::Value::object()),
       "provider.codex.auth.missing", false},
      {"codex auth not object", AppType::Codex, card({{"auth", "x"}}),
       "provider.codex.auth.not_object", false},
      {"codex not object", AppType::Codex, card(json::Value("x")),
       "provider.codex.settings.not_object", false},
      {"gemini env null", AppType::Gemini, card({{"env", nullptr}}),
       "gemini.validation.invalid_env", false},
      {"agy config array", AppType::Agy, card({{"config", json::Value::array()}}),
       "gemini.validation.invalid_config", false},
      {"grok without config", AppType::GrokBuild, card(json::Value::object()),
       "provider.grokbuild.config.missing", false},
      {"grok official parses", AppType::GrokBuild, card({{"config", "a = 1"}}, "official"), "",
       false},
      {"grok official broken", AppType::GrokBuild, card({{"config", "a = ["}}, "official"), "*",
       false},
      {"grok custom: the tool checks", AppType::GrokBuild, card({{"config", "a = 1"}}), "", true},
      {"opencode omo empty", AppType::OpenCode, card(json::Value::object(), "omo"), "", false},
      {"opencode native", AppType::OpenCode, card(json::Value::object()), "", true},
      {"opencode not object", AppType::OpenCode, card(json::Value(1)),
       "provider.opencode.settings.not_object", false},
      {"openclaw not object", AppType::OpenClaw, card(nullptr),
       "provider.openclaw.settings.not_object", false},
      {"hermes not object", AppType::Hermes, card(nullptr), "provider.hermes.settings.not_object",
       false},
      {"workbuddy official not object", AppType::WorkBuddy, card(nullptr, "official"),
       "WorkBuddy configuration must be a JSON object", false},
      {"workbuddy custom: the tool checks", AppType::WorkBuddy, card(nullptr), "", true},
      {"zcode not object", AppType::ZCode, card(nullptr),
       "ZCode configuration must be a JSON object", false},
      {"qoder official passes", AppType::Qoder, card(nullptr, "official"), "", false},
      {"kimi: the tool checks", AppType::Kimi, card(json::Value::object()), "", true},
      {"interval 1440", AppType::Claude, with_interval(1440), "", false},
      {"interval 1441", AppType::Claude, with_interval(1441), "usage_script.interval_too_large",
       false},
  };
  for (const auto& c : cases) {
    int tool_checks = 0;
    tools::ToolWriters writers;
    writers.check_shape = [&](const models::Provider&) -> Status {
      ++tool_checks;
      return {};
    };
    const std::string got = failure(validate_provider_settings(c.app, c.provider, &writers));
    if (c.expected == "*") {
      EXPECT_FALSE(got.empty()) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(tool_checks, c.tool_check_runs ? 1 : 0) << c.name;
  }
}

TEST(ProviderSettingsCheck, ToolCheckFailureIsAnswered) {
  tools::ToolWriters writers;
  writers.check_shape = [](const models::Provider&) -> Status {
    return fail(AppError::invalid_input("kimi says no"));
  };
  EXPECT_EQ(
      failure(validate_provider_settings(AppType::Kimi, card(json::Value::object()), &writers)),
      "kimi says no");
  // Without a record the tool's part is skipped.
  EXPECT_TRUE(validate_provider_settings(AppType::Kimi, card(json::Value::object()), nullptr));
}

TEST(McodeProviderCheck, Table) {
  auto settings = [](json::Value patch) {
    json::Value s = {{"options", {{"baseURL", "https://m.test/v1"}, {"apiKey", "k"}}},
                     {"models", {{"m1", json::Value::object()}}}};
    s.merge_patch(patch);
    return s;
  };
  struct Case {
    const char* name;
    std::string key;
    json::Value settings;
    std::string expected;
  };
  const Case cases[] = {
      {"valid, no api", "my-key_1", settings(json::Value::object()), ""},
      {"responses api", "k", settings({{"api", "openai-responses"}}), ""},
      {"unknown api", "k", settings({{"api", "openai"}}), "Select a supported MCode API format"},
      {"key with a space", "my key", settings(json::Value::object()),
       "MCode provider key must contain letters, digits, '-' or '_'"},
      {"empty key", "", settings(json::Value::object()),
       "MCode provider key must contain letters, digits, '-' or '_'"},
      {"ftp endpoint", "k", settings({{"options", {{"baseURL", "ftp://m.test"}}}}),
       "Enter a valid MCode endpoint URL"},
      {"no host", "k", settings({{"options", {{"baseURL", "https:///v1"}}}}),
       "Enter a valid MCode endpoint URL"},
      {"blank api key", "k", settings({{"options", {{"apiKey", "   "}}}}), "Enter an API key"},
      {"empty models", "k", settings({{"models", nullptr}}), "Add at least one MCode model"},
      {"blank model id", "k", settings({{"models", {{" ", json::Value::object()}}}}),
       "Add at least one MCode model"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(validate_mcode_provider(c.key, c.settings)), c.expected) << c.name;
  }
}

TEST(ClaudeModelKeys, FilledFromOlderKeys) {
  struct Case {
    json::Value env;
    json::Value expected;
    bool changed;
  };
  const Case cases[] = {
      {{{"ANTHROPIC_MODEL", "m1"}},
       {{"ANTHROPIC_MODEL", "m1"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "m1"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "m1"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "m1"}},
       true},
      {{{"ANTHROPIC_SMALL_FAST_MODEL", "f1"}},
       {{"ANTHROPIC_DEFAULT_HAIKU_MODEL", "f1"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "f1"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "f1"}},
       true},
      {{{"ANTHROPIC_MODEL", "m"}, {"ANTHROPIC_DEFAULT_OPUS_MODEL", 7}},
       {{"ANTHROPIC_MODEL", "m"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", 7},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "m"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "m"}},
       true},
      {{{"OTHER", "x"}}, {{"OTHER", "x"}}, false},
  };
  for (const auto& c : cases) {
    models::Provider p = card({{"env", c.env}});
    const models::Provider before = p;
    normalize_claude_model_keys(AppType::Claude, p);
    EXPECT_TRUE(json::equal(p.settings_config["env"], c.expected)) << p.settings_config.dump();
    EXPECT_EQ(p != before, c.changed);
    // Only Claude cards are touched.
    models::Provider other = card({{"env", c.env}});
    normalize_claude_model_keys(AppType::ClaudeDesktop, other);
    EXPECT_EQ(other.settings_config["env"], c.env);
  }
}

TEST(UsageCredentials, KeptOnlyWhereTheyDifferFromTheCard) {
  auto with_script = [](std::optional<std::string> key, std::optional<std::string> url,
                        std::optional<std::string> template_type = std::nullopt) {
    models::Provider p = card(
        {{"env", {{"ANTHROPIC_BASE_URL", "https://a.test/v1"}, {"ANTHROPIC_AUTH_TOKEN", "sk-1"}}}});
    p.meta.emplace();
    p.meta->usage_script.emplace();
    p.meta->usage_script->api_key = std::move(key);
    p.meta->usage_script->base_url = std::move(url);
    p.meta->usage_script->template_type = std::move(template_type);
    return p;
  };
  struct Case {
    const char* name;
    models::Provider provider;
    bool key_kept;
    bool url_kept;
  };
  const Case cases[] = {
      {"same after trimming", with_script(" sk-1 ", "https://a.test/v1/"), false, false},
      {"blank", with_script("  ", " / "), false, false},
      {"own values", with_script("sk-2", "https://b.test"), true, true},
      {"token plan keeps both", with_script("sk-1", "https://a.test/v1", "token_plan"), true, true},
  };
  for (auto c : cases) {
    drop_redundant_usage_credentials(AppType::Claude, c.provider, nullptr);
    EXPECT_EQ(c.provider.meta->usage_script->api_key.has_value(), c.key_kept) << c.name;
    EXPECT_EQ(c.provider.meta->usage_script->base_url.has_value(), c.url_kept) << c.name;
  }
}

TEST(PrepareNewProvider, CommonConfigAlwaysOnForGemini) {
  models::Provider p = card(json::Value::object());
  p.meta.emplace();
  p.meta->common_config_enabled = false;
  ASSERT_TRUE(prepare_new_provider(AppType::Gemini, p, nullptr));
  EXPECT_EQ(p.meta->common_config_enabled, true);

  models::Provider bare = card(json::Value::object());
  EXPECT_FALSE(prepare_new_provider(AppType::Codex, bare, nullptr));  // no auth
  models::Provider hermes = card(json::Value::object());
  ASSERT_TRUE(prepare_new_provider(AppType::Hermes, hermes, nullptr));
  EXPECT_FALSE(hermes.meta.has_value());
}

}  // namespace
}  // namespace tallowby::services::provider
