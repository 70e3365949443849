// Which Antigravity cards the local proxy may route and the gateway it writes for them, and
// which Gemini CLI cards are Google's own login.

#include <gtest/gtest.h>

#include "models/provider.hpp"
#include "tools/antigravity/direct.hpp"
#include "tools/gemini/gemini_config.hpp"

namespace tallowby::tools::antigravity {
namespace {

// Builds a card from settings text, which must be valid JSON because the parse result is
// dereferenced unchecked. The fixed name "My Card" is the one quoted in the refusal messages
// below.
models::Provider card(std::string_view settings, std::optional<std::string> category = {}) {
  models::Provider p;
  p.id = "p";
  p.name = "My Card";
  p.settings_config = *json::parse(settings);
  p.category = std::move(category);
  return p;
}

// Puts two functions side by side: agy_gateway_routable must say yes exactly for the cards
// agy_route_guard accepts, so a new reason to refuse has to reach both.
TEST(AgyRouteGuard, RefusesDirectOnlyCardsAndRoutesTheRest) {
  struct Case {
    const char* name;
    models::Provider provider;
    std::optional<std::string> refusal;  // none: routed
  };
  const Case cases[] = {
      {"official", card(R"({"env":{"GEMINI_API_KEY":"k"}})", "official"),
       "Antigravity 的官方登录不能走路由 (An Antigravity official login cannot be routed)"},
      {"no key", card(R"({"env":{}})"),
       "「My Card」没有 API Key，不能走路由 (\"My Card\" has no API key and cannot be routed)"},
      {"custom CA", card(R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"caCertPath":"/ca"}})"),
       "「My Card」用了自定义 CA 证书，只能直连 (\"My Card\" uses a custom CA certificate and can "
       "only connect directly)"},
      {"openai gateway", card(R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"https://gw.example.com/v1"},
            "gateway":{"wireProtocol":"openai","models":["gpt-x"]}})"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto routed =
        agy_route_guard(c.provider, "http://127.0.0.1:9/", {json::Value{{"modelId", "extra"}}});
    EXPECT_EQ(agy_gateway_routable(c.provider), !c.refusal.has_value());
    if (c.refusal) {
      ASSERT_FALSE(routed);
      EXPECT_EQ(routed.error(), *c.refusal);
      // A refused card has an error and no config, so the gateway checks below must not run for
      // it.
      continue;
    }
    ASSERT_TRUE(routed) << routed.error();
    // The card's own address and key "k" are replaced by the proxy's, while its wire protocol is
    // kept.
    const json::Value& gateway = routed->config["gateway"];
    EXPECT_EQ(gateway["url"], "http://127.0.0.1:9/agy");
    EXPECT_EQ(gateway["apiKey"], "PROXY_MANAGED");
    EXPECT_EQ(gateway["wireProtocol"], "openai");
  }
}

// A partner key can settle the answer before the name does: "Google-Official" makes "Relay"
// official whatever its letter case, and another partner's key can rule out a card named "Google".
// The key "other" settles nothing, so the name "Google pro" decides. A name needs "google" as a
// word of its own, which "GoogleAI" lacks.
TEST(GoogleOfficialGemini, PartnerKeyThenName) {
  struct Case {
    const char* name;
    std::optional<std::string> partner;
    bool official;
  };
  const Case cases[] = {
      {"Google", std::nullopt, true},    {"google gemini", std::nullopt, true},
      {"GoogleAI", std::nullopt, false}, {"Relay", "Google-Official", true},
      {"Google", "PackyCode", false},    {"Google pro", "other", true},
  };
  for (const Case& c : cases) {
    models::Provider p;
    p.name = c.name;
    // meta is created only for rows with a key, so the other rows also cover a card that has no
    // meta at all.
    if (c.partner) {
      p.meta = models::ProviderMeta{};
      p.meta->partner_promotion_key = c.partner;
    }
    EXPECT_EQ(gemini::is_google_official_gemini(p), c.official)
        << c.name << " " << c.partner.value_or("");
  }
}

}  // namespace
}  // namespace tallowby::tools::antigravity
