// Codex provider readers: official login, route kind, Responses wire, base URL and bearer
// token, and whether a config already points at the proxy.

#include "mode/codex_readers.hpp"

#include <gtest/gtest.h>

namespace tallowby::mode {
namespace {

models::Provider card(std::string id, std::optional<std::string> category, json::Value settings) {
  models::Provider p;
  p.id = std::move(id);
  p.category = std::move(category);
  p.settings_config = std::move(settings);
  return p;
}

TEST(CodexReaders, OfficialLogin) {
  const json::Value no_key = {{"auth", json::Value::object()}};
  const json::Value blank_key = {{"auth", {{"OPENAI_API_KEY", "   "}}}};
  const json::Value own_key = {{"auth", {{"OPENAI_API_KEY", "sk"}}}};
  models::Provider bound = card("b", "custom", own_key);
  bound.settings_config["auth"].erase("OPENAI_API_KEY");
  bound.meta.emplace();
  bound.meta->auth_binding.emplace();
  bound.meta->auth_binding->source = models::AuthBindingSource::ManagedAccount;
  bound.meta->auth_binding->auth_provider = "codex_oauth";
  bound.meta->auth_binding->account_id = "acct";
  struct Case {
    const char* name;
    models::Provider provider;
    bool expected;
  };
  const Case cases[] = {
      {"official card id, other category, no key", card("codex-official", "custom", no_key), true},
      {"official card id, empty key",
       card("codex-official", "custom", {{"auth", {{"OPENAI_API_KEY", ""}}}}), true},
      {"blank key, not official", card("x", "custom", blank_key), false},
      {"blank key, official", card("x", "official", blank_key), true},
      {"own key, official", card("x", "official", own_key), false},
      {"config is an object",
       card("x", "official", {{"auth", json::Value::object()}, {"config", json::Value::object()}}),
       false},
      {"custom endpoint",
       card("x", "official", {{"auth", json::Value::object()}, {"base_url", "https://e.test"}}),
       false},
      {"legacy custom openai is no endpoint",
       card("x", "official",
            {{"auth", json::Value::object()},
             {"config",
              "model_provider = \"custom\"\n[model_providers.custom]\nname = "
              "\"OpenAI\"\nrequires_openai_auth = true\nsupports_websockets = true\nwire_api = "
              "\"responses\"\n"}}),
       true},
      {"other model provider is an endpoint",
       card("x", "official",
            {{"auth", json::Value::object()}, {"config", "model_provider = \"mine\"\n"}}),
       false},
      {"bound account", bound, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uses_codex_official_auth(c.provider), c.expected) << c.name;
  }
}

TEST(CodexReaders, RouteKind) {
  auto with_url = [](std::string url) {
    return card(
        "x", "custom",
        {{"auth", {{"OPENAI_API_KEY", "sk"}}},
         {"config", "model_provider = \"v\"\n[model_providers.v]\nbase_url = \"" + url + "\"\n"}});
  };
  struct Case {
    const char* name;
    models::Provider provider;
    CodexRouteKind expected;
  };
  const Case cases[] = {
      {"official login", card("codex-official", "official", {{"auth", json::Value::object()}}),
       CodexRouteKind::Responses},
      {"vendor domain", with_url("https://api.z.ai/api/coding/v1"), CodexRouteKind::Responses},
      {"vendor subdomain, chat path", with_url("https://open.bigmodel.cn/v1/chat/completions/"),
       CodexRouteKind::Chat},
      {"vendor paas v4", with_url("https://open.bigmodel.cn/api/PAAS/V4"), CodexRouteKind::Chat},
      {"look-alike domain", with_url("https://notz.ai/v1"), CodexRouteKind::Chat},
      {"declared responses", card("x", "custom", {{"api_format", "openai_responses"}}),
       CodexRouteKind::Responses},
      {"declared anthropic", card("x", "custom", {{"apiFormat", "Claude"}}),
       CodexRouteKind::Anthropic},
      {"copilot url",
       card("x", "custom", {{"env", {{"ANTHROPIC_BASE_URL", "https://api.githubcopilot.com"}}}}),
       CodexRouteKind::Copilot},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_card_route_kind(c.provider), c.expected) << c.name;
  }
}

TEST(CodexReaders, ResponsesWireForCopilotGrokModels) {
  models::Provider copilot =
      card("c", "custom", {{"env", {{"ANTHROPIC_BASE_URL", "https://api.githubcopilot.com"}}}});
  EXPECT_TRUE(codex_provider_uses_responses_wire(copilot, std::string_view(" GROK-code-fast ")));
  EXPECT_FALSE(codex_provider_uses_responses_wire(copilot, std::string_view("gpt-5")));
  EXPECT_FALSE(codex_provider_uses_responses_wire(card("p", "custom", json::Value::object()),
                                                  std::string_view("grok-4")));
  models::Provider xai = card("x", "custom",
                              {{"config",
                                "model_provider = \"xai\"\n[model_providers.xai]\n"
                                "base_url = \"https://api.x.ai/v1\"\nwire_api = \"Responses\"\n"}});
  EXPECT_TRUE(codex_provider_uses_responses_wire(xai, std::nullopt));
}

TEST(CodexReaders, BaseUrlAndBearerToken) {
  EXPECT_EQ(codex_provider_base_url("base_url = \" raw \"\n"), " raw ");
  EXPECT_EQ(codex_provider_base_url("model_provider = \"m\"\n[model_providers.m]\nbase_url = "
                                    "\"https://m.test\"\n"),
            "https://m.test");
  EXPECT_EQ(codex_provider_base_url("not = [toml"), std::nullopt);

  // A built-in provider's table is not read: the top-level token answers.
  EXPECT_EQ(
      codex_bearer_token("model_provider = \"openai\"\nexperimental_bearer_token = \" top \"\n"
                         "[model_providers.openai]\nexperimental_bearer_token = \"inner\"\n"),
      "top");
  EXPECT_EQ(codex_bearer_token("model_provider = \"m\"\n[model_providers.m]\n"
                               "experimental_bearer_token = \"inner\"\n"),
            "inner");
  EXPECT_EQ(codex_bearer_token("experimental_bearer_token = \"  \"\n"), std::nullopt);
  EXPECT_EQ(codex_bearer_token("base_url = \"x\"\n"), std::nullopt);
}

TEST(CodexReaders, ConfigTargetsProxy) {
  struct Case {
    const char* name;
    std::string config;
    std::uint16_t port;
    bool expected;
  };
  const Case cases[] = {
      {"openai base url", "openai_base_url = \"http://127.0.0.1:15721/v1/\"\n", 15721, true},
      {"other port", "openai_base_url = \"http://127.0.0.1:15722/v1\"\n", 15721, false},
      {"any port", "openai_base_url = \"http://127.0.0.1:40001/v1\"\n", 0, true},
      {"any port, no digits", "openai_base_url = \"http://127.0.0.1:/v1\"\n", 0, false},
      {"custom with openai auth",
       "model_provider = \"custom\"\n[model_providers.custom]\nrequires_openai_auth = true\n"
       "base_url = \"http://127.0.0.1:15721/v1\"\n",
       15721, true},
      {"custom without openai auth",
       "model_provider = \"custom\"\n[model_providers.custom]\n"
       "base_url = \"http://127.0.0.1:15721/v1\"\n",
       15721, false},
      {"another provider",
       "model_provider = \"m\"\nopenai_base_url = \"http://127.0.0.1:15721/v1\"\n", 15721, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_config_targets_proxy(c.config, "0.0.0.0", c.port), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tallowby::mode
