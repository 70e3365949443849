// Which cards may be routed through the local proxy, and which Antigravity cards share a gateway.

#include "tools/routing_eligibility.hpp"

#include <gtest/gtest.h>

#include "models/provider.hpp"

namespace tallowby::tools {
namespace {

models::Provider card(std::string_view settings, std::string_view category = "") {
  models::Provider p;
  p.id = "p";
  p.name = "P";
  p.settings_config = *json::parse(settings);
  if (!category.empty()) {
    p.category = std::string(category);
  }
  return p;
}

TEST(RoutingEligibility, ByToolAndCard) {
  using models::AppType;
  struct Case {
    AppType app;
    models::Provider provider;
    bool routable;
  };
  const Case cases[] = {
      {AppType::Claude, card(R"({})", "official"), true},
      {AppType::Gemini, card(R"({})"), true},
      {AppType::Codex, card(R"({"auth":{"OPENAI_API_KEY":"sk"},"config":"model = \"x\""})"), true},
      {AppType::Codex, card(R"({"auth":{"tokens":{}},"config":""})", "official"), false},
      {AppType::Agy, card(R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{}})"), true},
      {AppType::Agy, card(R"({"env":{"GEMINI_API_KEY":"k"}})", "official"), false},
      {AppType::Agy, card(R"({"env":{"GEMINI_API_KEY":"  "}})"), false},
      {AppType::Agy, card(R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"caCertPath":"/ca.pem"}})"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_supports_routing(c.app, c.provider), c.routable)
        << models::app_type_id(c.app) << " " << json::dump_compact(c.provider.settings_config);
  }
}

TEST(RoutingEligibility, AntigravityGatewaysShareOneProtocol) {
  const auto openai = card(R"({"gateway":{"wireProtocol":" openai "}})");
  const auto openai2 = card(R"({"gateway":{"wireProtocol":"openai"}})");
  const auto capital = card(R"({"gateway":{"wireProtocol":"OpenAI"}})");
  const auto none = card(R"({})");
  EXPECT_TRUE(same_agy_gateway(models::AppType::Agy, openai, openai2));
  EXPECT_TRUE(same_agy_gateway(models::AppType::Agy, capital, none));
  EXPECT_FALSE(same_agy_gateway(models::AppType::Agy, openai, none));
  EXPECT_TRUE(same_agy_gateway(models::AppType::Claude, openai, none));
}

}  // namespace
}  // namespace tallowby::tools
