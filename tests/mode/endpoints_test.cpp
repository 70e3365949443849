// Endpoint helpers: the proxy origin, a card's endpoint and key per tool, placeholder detection
// and the Gemini settings shape.

#include "mode/endpoints.hpp"

#include <gtest/gtest.h>

#include "models/provider.hpp"

namespace tallowby::mode {
namespace {

using models::AppType;

models::Provider card(json::Value settings) {
  models::Provider p;
  p.id = "p";
  p.settings_config = std::move(settings);
  return p;
}

TEST(ProxyOrigin, HostsAndBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0", "http://127.0.0.1:15721"},   {"::", "http://[::1]:15721"},
      {"[::1]", "http://[::1]:15721"},         {"fe80::1", "http://[fe80::1]:15721"},
      {"localhost", "http://localhost:15721"},
  };
  for (const auto& [host, url] : cases) {
    EXPECT_EQ(proxy_origin_url(host, 15721), url) << host;
  }
}

TEST(ProviderEndpoint, PerToolTable) {
  const std::string codex_config =
      "model_provider = \"x\"\n[model_providers.x]\nbase_url = \"https://x.test/v1/\"\n"
      "experimental_bearer_token = \" tok \"\n";
  struct Case {
    const char* name;
    AppType app;
    json::Value settings;
    EndpointAndKey expected;
  };
  const Case cases[] = {
      {"claude openrouter key only",
       AppType::Claude,
       {{"env",
         {{"ANTHROPIC_BASE_URL", "https://a.test/"},
          {"ANTHROPIC_AUTH_TOKEN", ""},
          {"OPENROUTER_API_KEY", "or"}}}},
       {"https://a.test", "or"}},
      {"claude-desktop google key",
       AppType::ClaudeDesktop,
       {{"env", {{"ANTHROPIC_API_KEY", 5}, {"GOOGLE_API_KEY", "g"}}}},
       {"", "g"}},
      {"codex auth key wins",
       AppType::Codex,
       {{"auth", {{"OPENAI_API_KEY", "sk"}}}, {"config", codex_config}},
       {"https://x.test/v1", "sk"}},
      {"codex bearer token",
       AppType::Codex,
       {{"auth", json::Value::object()}, {"config", codex_config}},
       {"https://x.test/v1", "tok"}},
      {"gemini second key",
       AppType::Gemini,
       {{"env", {{"GOOGLE_GEMINI_BASE_URL", "https://g.test"}, {"GOOGLE_API_KEY", "gk"}}}},
       {"https://g.test", "gk"}},
      {"opencode options",
       AppType::OpenCode,
       {{"options", {{"baseURL", "https://o.test//"}, {"apiKey", "ok"}}}},
       {"https://o.test", "ok"}},
      {"openclaw", AppType::OpenClaw, {{"baseUrl", "u"}, {"apiKey", "k"}}, {"u", "k"}},
      {"hermes", AppType::Hermes, {{"base_url", "u"}, {"api_key", "k"}}, {"u", "k"}},
      {"kimi", AppType::Kimi, {{"provider", {{"base_url", "u"}, {"api_key", "k"}}}}, {"u", "k"}},
      {"dsh", AppType::Dsh, {{"options", {{"baseURL", "u"}, {"apiKey", "k"}}}}, {"u", "k"}},
      {"workbuddy first model",
       AppType::WorkBuddy,
       {{"models", {{{"url", "https://w.test/v1/chat/completions/"}, {"apiKey", "wk"}}}}},
       {"https://w.test/v1", "wk"}},
      {"codebuddy",
       AppType::Codebuddy,
       {{"url", "https://c.test/chat/completions"}, {"apiKey", "ck"}},
       {"https://c.test", "ck"}},
      {"copilot as written",
       AppType::Copilot,
       {{"provider", {{"baseUrl", "https://p.test"}, {"bearerToken", "bt"}}}},
       {"https://p.test", "bt"}},
      {"not an object", AppType::Hermes, json::Value("x"), {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_endpoint_and_key(card(c.settings), c.app), c.expected) << c.name;
  }
}

TEST(ProviderEndpoint, QoderKeyNamesAnEnvironmentVariable) {
  ::setenv("MODEH_TEST_QODER_KEY", "from-env", 1);
  EXPECT_EQ(provider_endpoint_and_key(
                card({{"baseUrl", "u"}, {"apiKey", "${MODEH_TEST_QODER_KEY}"}}), AppType::Qoder),
            (EndpointAndKey{"u", "from-env"}));
  ::unsetenv("MODEH_TEST_QODER_KEY");
}

TEST(ProviderEndpoint, ToolReaderAnswersForToolsThatNeedTheirCode) {
  ToolEndpointReader reader = [](const models::Provider&) {
    return EndpointAndKey{"https://grok.test/", "gk"};
  };
  EXPECT_EQ(provider_endpoint_and_key(card(json::Value::object()), AppType::GrokBuild, reader),
            (EndpointAndKey{"https://grok.test", "gk"}));
  EXPECT_EQ(provider_endpoint_and_key(card(json::Value::object()), AppType::GrokBuild),
            EndpointAndKey{});
  // The reader is not asked for tools whose settings answer alone.
  EXPECT_EQ(provider_endpoint_and_key(card({{"base_url", "h"}}), AppType::Hermes, reader).base_url,
            "h");
}

TEST(ProxyPlaceholder, InSettingsValues) {
  const std::string placeholder(kProxyPlaceholder);
  ToolEndpointReader grok_reader = [](const models::Provider& p) {
    return EndpointAndKey{"", p.settings_config.value("key", "")};
  };
  struct Case {
    const char* name;
    AppType app;
    json::Value settings;
    bool expected;
  };
  const Case cases[] = {
      {"claude auth token",
       AppType::Claude,
       {{"env", {{"ANTHROPIC_AUTH_TOKEN", placeholder}}}},
       true},
      {"claude openai key", AppType::Claude, {{"env", {{"OPENAI_API_KEY", placeholder}}}}, true},
      {"claude other case",
       AppType::Claude,
       {{"env", {{"ANTHROPIC_API_KEY", "proxy_managed"}}}},
       false},
      {"codex auth with broken config",
       AppType::Codex,
       {{"auth", {{"OPENAI_API_KEY", placeholder}}}, {"config", "[[not toml"}},
       true},
      {"codex bearer token",
       AppType::Codex,
       {{"config", "model_provider = \"p\"\n[model_providers.p]\nexperimental_bearer_token = \"" +
                       placeholder + "\"\n"}},
       true},
      {"codex official provider id",
       AppType::Codex,
       {{"config", "model_provider = \"tallowby-official\"\n"}},
       true},
      {"codex plain", AppType::Codex, {{"auth", {{"OPENAI_API_KEY", "sk"}}}}, false},
      {"gemini", AppType::Gemini, {{"env", {{"GEMINI_API_KEY", placeholder}}}}, true},
      {"agy", AppType::Agy, {{"env", {{"GEMINI_API_KEY", placeholder}}}}, true},
      {"grok through the reader", AppType::GrokBuild, {{"key", placeholder}}, true},
      {"claude-desktop never",
       AppType::ClaudeDesktop,
       {{"env", {{"ANTHROPIC_AUTH_TOKEN", placeholder}}}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_has_proxy_placeholder(c.app, c.settings, grok_reader), c.expected) << c.name;
  }
  EXPECT_FALSE(settings_has_proxy_placeholder(AppType::GrokBuild, {{"key", placeholder}}));
}

TEST(GeminiSettingsShape, EnvAndConfig) {
  struct Case {
    json::Value settings;
    const char* key;  // "" for success
  };
  const Case cases[] = {
      {json::Value("not an object"), ""},
      {{{"env", json::Value::object()}, {"config", nullptr}}, ""},
      {{{"env", nullptr}}, "gemini.validation.invalid_env"},
      {{{"env", "x"}, {"config", 1}}, "gemini.validation.invalid_env"},
      {{{"config", json::Value::array()}}, "gemini.validation.invalid_config"},
  };
  for (const auto& c : cases) {
    auto r = validate_gemini_env_config(c.settings);
    EXPECT_EQ(r ? std::string() : r.error().key, c.key) << c.settings.dump();
  }
}

}  // namespace
}  // namespace tallowby::mode
