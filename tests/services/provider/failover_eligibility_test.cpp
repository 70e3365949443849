// Which cards may join a failover queue: cards that can only connect directly are refused with
// their tool's message, and an Antigravity card must speak the routed card's protocol.

#include "services/provider/failover_eligibility.hpp"

#include <gtest/gtest.h>

#include "services/provider/service_fixture.hpp"

namespace tallowby::services::provider::testing {
namespace {

Provider from(const std::string& id, std::string_view settings,
              std::optional<std::string> category = std::nullopt) {
  Provider p = card(id);
  p.settings_config = *json::parse(settings);
  p.category = std::move(category);
  return p;
}

constexpr std::string_view kDirectOnly =
    "这张卡只能直连（官方订阅、没填 Key 或用了自定义 CA 证书），不能加入故障转移队列";
constexpr std::string_view kOtherProtocol =
    "这张卡的协议和路由那家不同：Antigravity 一个网关只能用一种协议，不能加入故障转移队列";

class FailoverEligibilityTest : public ServiceTest {};

TEST_F(FailoverEligibilityTest, RefusalsByToolAndRoutedCard) {
  const std::string genai = R"({"env":{"GEMINI_API_KEY":"k"}})";
  const std::string openai =
      R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"https://gw.example.com/v1"},"gateway":{"wireProtocol":"openai"}})";
  struct Case {
    const char* name;
    AppType app;
    std::vector<Provider> cards;              // the first is the card asked about
    std::optional<std::string> current;       // the tool's current card
    std::optional<std::string> route;         // routing mode towards this card
    std::optional<std::string_view> refusal;  // none: eligible
  };
  const Case cases[] = {
      {"claude official", AppType::Claude, {from("c", "{}", "official")}, {}, {}, {}},
      {"missing card", AppType::Claude, {}, {}, {}, "供应商不存在: c"},
      {"codex own key",
       AppType::Codex,
       {from("c", R"({"auth":{"OPENAI_API_KEY":"sk"},"config":"model = \"x\""})")},
       {},
       {},
       {}},
      {"codex official login",
       AppType::Codex,
       {from("c", R"({"auth":{"tokens":{}},"config":""})", "official")},
       {},
       {},
       "Codex Official 账号卡不支持自动故障转移"},
      {"agy official", AppType::Agy, {from("c", genai, "official")}, {}, {}, kDirectOnly},
      {"agy without key", AppType::Agy, {from("c", R"({"env":{}})")}, {}, {}, kDirectOnly},
      {"agy custom CA",
       AppType::Agy,
       {from("c", R"({"env":{"GEMINI_API_KEY":"k"},"gateway":{"caCertPath":"/ca.pem"}})")},
       {},
       {},
       kDirectOnly},
      {"agy same protocol as current",
       AppType::Agy,
       {from("c", genai), from("r", genai)},
       "r",
       {},
       {}},
      {"agy other protocol than the route",
       AppType::Agy,
       {from("c", genai), from("r", openai)},
       "c",
       "r",
       kOtherProtocol},
      {"agy is the routed card", AppType::Agy, {from("c", genai)}, {}, "c", {}},
      {"agy routed card is official",
       AppType::Agy,
       {from("c", genai), from("r", openai, "official")},
       {},
       "r",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const Provider& p : c.cards) {
      store(c.app, p);
    }
    if (c.current) {
      make_current(c.app, *c.current);
    }
    if (c.route) {
      set_mode(c.app, c.route);
    }
    auto answer = check_failover_eligibility(ctx().db, c.app, "c");
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.refusal);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->id, "c");
    }
  }
}

}  // namespace
}  // namespace tallowby::services::provider::testing
