// The endpoint helpers that read through the tools' writer records.

#include "services/provider/endpoints.hpp"

#include <gtest/gtest.h>

#include "database/dao/proxy_config.hpp"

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
  auto db = database::Database::open_in_memory();
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    EXPECT_EQ(live_config_has_proxy_placeholder(table_with(c.app, c.live), *db, c.app), c.expected)
        << c.name;
  }
  EXPECT_FALSE(live_config_has_proxy_placeholder({}, *db, AppType::Claude));
}

TEST(LivePlaceholder, CodexConfigPointingAtTheProxy) {
  auto db = database::Database::open_in_memory();
  ASSERT_TRUE(db);
  models::GlobalProxyConfig listen;
  listen.listen_address = "0.0.0.0";
  listen.listen_port = 15799;
  ASSERT_TRUE(database::dao::save_global_proxy_config_blocking(*db, listen));
  auto live = [](std::string url) {
    return json::Value{{"auth", json::Value::object()},
                       {"config", "openai_base_url = \"" + url + "\"\n"}};
  };
  EXPECT_TRUE(live_config_has_proxy_placeholder(
      table_with(AppType::Codex, live("http://127.0.0.1:15799/v1")), *db, AppType::Codex));
  EXPECT_FALSE(live_config_has_proxy_placeholder(
      table_with(AppType::Codex, live("http://127.0.0.1:15721/v1")), *db, AppType::Codex));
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
