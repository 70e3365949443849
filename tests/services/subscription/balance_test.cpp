#include "services/balance/balance.hpp"

#include <gtest/gtest.h>

#include "models/record_impl.hpp"
#include "services/subscription/vendor_mock.hpp"

namespace tallowby::services::balance {
namespace {

using testing::http_answer;

std::string result_json(const models::UsageResult& r) {
  return json::dump_compact(models::to_value(r));
}

TEST(BalanceKinds, HostsAndSubdomainsOnly) {
  const core::ServiceEndpoints e;
  EXPECT_EQ(balance_kind_for_base_url(e, "https://API.DeepSeek.com/v1"), BalanceKind::DeepSeek);
  EXPECT_EQ(balance_kind_for_base_url(e, "https://eu.api.deepseek.com"), BalanceKind::DeepSeek);
  EXPECT_EQ(balance_kind_for_base_url(e, "https://notapi.deepseek.com.evil"), std::nullopt);
  EXPECT_EQ(balance_kind_for_base_url(e, "https://xapi.deepseek.com"), std::nullopt);
  EXPECT_EQ(balance_kind_for_base_url(e, "https://api.stepfun.ai/v1"), BalanceKind::StepFun);
  EXPECT_EQ(balance_kind_for_base_url(e, "https://openrouter.ai/api"), BalanceKind::OpenRouter);
  EXPECT_EQ(balance_kind_for_base_url(e, "https://me:pw@API.DEEPSEEK.COM.:8443/v1"),
            BalanceKind::DeepSeek);
  for (const char* none : {"", "not a url", "https://", "https://example.com"}) {
    EXPECT_EQ(balance_kind_for_base_url(e, none), std::nullopt) << none;
  }
}

TEST(BalanceParsers, Table) {
  struct Case {
    const char* name;
    models::UsageResult (*parse)(const json::Value&);
    const char* answer;
    const char* expected;
  } cases[] = {
      {"deepseek keeps positive rows", &parse_deepseek_balance_infos,
       R"({"balance_infos":[{"currency":"CNY","total_balance":"0"},{"currency":"USD","total_balance":"5"},{}]})",
       R"({"success":true,"data":[{"planName":"USD","isValid":true,"remaining":5.0,"unit":"USD"},{"planName":"CNY","isValid":true,"unit":"CNY"}]})"},
      {"deepseek all zero", &parse_deepseek_balance_infos,
       R"({"balance_infos":[{"currency":"CNY","total_balance":0},{"currency":"USD","total_balance":0}]})",
       R"({"success":true,"data":[{"planName":"CNY","isValid":true,"remaining":0.0,"unit":"CNY"},{"planName":"USD","isValid":true,"remaining":0.0,"unit":"USD"}]})"},
      {"deepseek empty", &parse_deepseek_balance_infos, R"({"balance_infos":[]})",
       R"({"success":true})"},
      {"stepfun without balance", &parse_stepfun_balance, "{}",
       R"({"success":true,"data":[{"planName":"StepFun","isValid":true,"remaining":0.0,"unit":"CNY"}]})"},
      {"openrouter strings, negative", &parse_openrouter_credits,
       R"({"data":{"total_credits":"10","total_usage":"12.5"}})",
       R"({"success":true,"data":[{"planName":"OpenRouter","isValid":true,"total":10.0,"used":12.5,"remaining":-2.5,"unit":"USD"}]})"},
      {"openrouter missing", &parse_openrouter_credits, R"({"data":{"total_credits":1}})",
       R"({"success":false,"error":"Missing or invalid OpenRouter credit amounts"})"},
      {"novita", &parse_novita_balance, R"({"availableBalance":25})",
       R"({"success":true,"data":[{"planName":"Novita AI","isValid":true,"remaining":0.0025,"unit":"USD"}]})"},
      {"novita inside data", &parse_novita_balance, R"({"data":{"availableBalance":25}})",
       R"({"success":false,"error":"Missing or invalid Novita AI balance"})"},
      {"mimo", &read_balance_infos,
       R"({"balance_infos":[{"total_available":10,"frozen_balance":2.5},{"currency":"USD"}]})",
       R"({"success":true,"data":[{"planName":"Xiaomi MiMo","isValid":true,"remaining":7.5,"unit":"CNY"}]})"},
      {"mimo all skipped", &read_balance_infos, R"({"balance_infos":[{}]})",
       R"({"success":false,"error":"Unexpected balance response shape"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_json(c.parse(json::parse(c.answer).value())), c.expected) << c.name;
  }
  const std::pair<const char*, const char*> zhipu[] = {
      {R"({"success":false})", R"({"success":false,"error":"API error: Unknown error"})"},
      {R"({"success":"false","availableBalance":1})",
       R"({"success":true,"data":[{"planName":"Zhipu GLM","isValid":true,"remaining":1.0,"unit":"CNY"}]})"},
      {R"({"success":true,"data":{"balance":3}})",
       R"({"success":true,"data":[{"planName":"Zhipu GLM","isValid":true,"remaining":3.0,"unit":"CNY"}]})"},
      {R"({"data":"x","availableBalance":2})",
       R"({"success":true,"data":[{"planName":"Zhipu GLM","isValid":true,"remaining":2.0,"unit":"CNY"}]})"},
  };
  for (const auto& [answer, expected] : zhipu) {
    EXPECT_EQ(result_json(parse_zhipu_balance(json::parse(answer).value(), true, "Z.ai")), expected)
        << answer;
  }
  EXPECT_EQ(result_json(parse_siliconflow_balance(json::parse("{}").value(), true)),
            R"({"success":false,"error":"Missing 'data' field in response"})");
  EXPECT_EQ(
      result_json(balance_auth_failed(403)),
      R"J({"success":false,"data":[{"isValid":false,"invalidMessage":"Authentication failed (HTTP 403 Forbidden)"}],"error":"Authentication failed (HTTP 403 Forbidden)"})J");
}

class BalanceQueryTest : public testing::VendorTest {};

TEST_F(BalanceQueryTest, ABlankKeyAndAnUnknownHostSendNothing) {
  const auto env = balance_env();
  const std::string blank = "   ";
  const std::string unknown = "https://example.invalid";
  const std::string key = "sk";
  EXPECT_EQ(run(query_balance(env, unknown, blank))->error, "API key is empty");
  EXPECT_EQ(run(query_balance(env, unknown, key))->error, "Unknown balance provider");
  EXPECT_TRUE(mock_.seen().empty());
}

TEST_F(BalanceQueryTest, DeepSeekIsAskedAtItsOwnOriginWithTheKey) {
  mock_.route(
      "/user/balance",
      http_answer(200, "OK", R"({"balance_infos":[{"currency":"USD","total_balance":"3.5"}]})"));
  const auto env = balance_env();
  const std::string base = mock_.origin() + "/v1";
  const std::string key = "sk-deep";
  auto r = run(query_balance(env, base, key));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.value().at(0).remaining, 3.5);
  ASSERT_EQ(mock_.seen().size(), 1u);
  EXPECT_EQ(mock_.seen()[0].header("authorization"), "Bearer sk-deep");

  mock_.route("/user/balance", http_answer(403, "Forbidden", "no"));
  auto refused = run(query_balance(env, base, key));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "Authentication failed (HTTP 403 Forbidden)");
}

TEST_F(BalanceQueryTest, ZhipuSendsTheRawKey) {
  mock_.route("/api/biz/account/query-customer-account-report",
              http_answer(200, "OK", R"({"success":true,"data":{"availableBalance":8}})"));
  const auto env = balance_env();
  const std::string base = "https://api.z.ai/api/anthropic";
  const std::string key = "zk";
  auto r = run(query_zhipu_balance(env, base, key));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.value().at(0).plan_name, "Z.ai");
  EXPECT_EQ(r->data.value().at(0).unit, "USD");
  EXPECT_EQ(mock_.seen().at(0).header("authorization"), "zk");
  EXPECT_EQ(mock_.seen().at(0).header("accept-language"), "en-US,en");
}

}  // namespace
}  // namespace tallowby::services::balance
