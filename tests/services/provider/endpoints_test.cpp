// The endpoint helpers that read through the tools' writer records.

#include "services/provider/endpoints.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::provider {
namespace {

using models::AppType;

tools::ToolWriterTable table_with(AppType app, Result<json::Value> live) {
  tools::ToolWriterTable table;
  table[app].read_live = [live]() { return live; };
  return table;
}

TEST(LivePlaceholder, ReadsThroughTheToolRecord) {
  const std::string p(mode::kProxyPlaceholder);
  struct Case {
    const char* name;
    AppType app;
    Result<json::Value> live;
    bool expected;
  };
  const Case cases[] = {
      {"claude env", AppType::Claude, json::Value{{"env", {{"ANTHROPIC_API_KEY", p}}}}, true},
      {"claude root not object", AppType::Claude, json::Value::array(), false},
      {"gemini env", AppType::Gemini, json::Value{{"env", {{"GEMINI_API_KEY", p}}}}, true},
      {"agy gateway", AppType::Agy, json::Value{{"gateway", {{"apiKey", p}}}}, true},
      {"agy env is not the gateway", AppType::Agy, json::Value{{"env", {{"GEMINI_API_KEY", p}}}},
       false},
      {"codex auth", AppType::Codex, json::Value{{"auth", {{"OPENAI_API_KEY", p}}}}, true},
      {"read failure", AppType::Claude, fail(AppError::message("unreadable")), false},
      {"claude-desktop never", AppType::ClaudeDesktop,
       json::Value{{"env", {{"ANTHROPIC_API_KEY", p}}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live_config_has_proxy_placeholder(table_with(c.app, c.live), c.app), c.expected)
        << c.name;
  }
  EXPECT_FALSE(live_config_has_proxy_placeholder({}, AppType::Claude));
}

TEST(LivePlaceholder, CodexConfigPointingAtTheProxy) {
  const json::Value live = {{"auth", json::Value::object()},
                            {"config", "openai_base_url = \"http://127.0.0.1:15721/v1\"\n"}};
  const auto table = table_with(AppType::Codex, live);
  EXPECT_TRUE(
      live_config_has_proxy_placeholder(table, AppType::Codex, ProxyListen{"127.0.0.1", 15721}));
  EXPECT_FALSE(
      live_config_has_proxy_placeholder(table, AppType::Codex, ProxyListen{"127.0.0.1", 15999}));
  EXPECT_FALSE(live_config_has_proxy_placeholder(table, AppType::Codex));
}

TEST(ServiceEndpoint, ToolRecordAnswersForGrokBuild) {
  tools::ToolWriterTable table;
  table[AppType::GrokBuild].endpoint_and_key = [](const models::Provider&) {
    return mode::EndpointAndKey{"https://grok.test/v1/", "k"};
  };
  models::Provider p;
  EXPECT_EQ(provider_endpoint_and_key(table, p, AppType::GrokBuild),
            (mode::EndpointAndKey{"https://grok.test/v1", "k"}));
  EXPECT_EQ(provider_endpoint_and_key({}, p, AppType::GrokBuild), mode::EndpointAndKey{});
}

}  // namespace
}  // namespace tallowby::services::provider
