// The pure rules of the Kimi account entries: the model list conversion, display names, the
// region of an entry and which base URLs may receive an account's token.
#include <gtest/gtest.h>

#include "services/accounts/kimi/accounts.hpp"
#include "json_text.hpp"

namespace tallowby::services::accounts::kimi {
namespace {

std::string models_outcome(std::string_view model) {
  auto table = parse_kimi_models(parse_json(fmt::format(R"({{"data":[{}]}})", model)));
  return table ? json::dump_compact(table->front().second) : table.error();
}

TEST(KimiModels, EachModelBecomesAnEntryOrFailsTheList) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"k","limit":{"context":"128000"}})",
       R"({"provider":"managed:kimi-code","model":"k","max_context_size":128000,"capabilities":["tool_use"]})"},
      {R"({"id":"k","limit":{"context":"+64"},"supports_tool_use":false,)"
       R"("modalities":{"input":["image","text","audio"]},"reasoning":{"type":"only"}})",
       R"({"provider":"managed:kimi-code","model":"k","max_context_size":64,"capabilities":["image_in","audio_in","thinking","always_thinking"]})"},
      {R"({"id":"k","limit":{"context":8},"protocol":"anthropic","reasoning":{"type":"both",)"
       R"("effort":{"valid":["low",3,"high"],"default":"high"}},"tools":{"dynamic_load":true}})",
       R"({"provider":"managed:kimi-code","model":"k","max_context_size":8,"capabilities":["tool_use","thinking","dynamically_loaded_tools"],"protocol":"anthropic","beta_api":true,"adaptive_thinking":true,"default_effort":"high","support_efforts":["low","high"]})"},
      {R"({"id":"k","limit":{"context":8},"protocol":"response","reasoning":{"effort":{"valid":["low"],"default":"max"}}})",
       R"({"provider":"managed:kimi-code","model":"k","max_context_size":8,"capabilities":["tool_use"],"protocol":"openai_responses","support_efforts":["low"]})"},
      {R"({"id":"k","limit":{"context":"0"}})", "Kimi model 'k' has no valid context length"},
      {R"({"id":"k","limit":{"context":"-5"}})", "Kimi model 'k' has no valid context length"},
      {R"({"id":"k","limit":{"context":"12a"}})", "Kimi model 'k' has no valid context length"},
      {R"({"id":"k","limit":{"context":1.5}})", "Kimi model 'k' has no valid context length"},
      {R"({"id":"","limit":{"context":1}})", "Kimi response missing id"},
  };
  for (const auto& [model, expected] : cases) {
    EXPECT_EQ(models_outcome(model), expected) << model;
  }
  EXPECT_EQ(parse_kimi_models(parse_json(R"({"data":[]})")).error(), "No models available for Kimi Code");
}

TEST(KimiModels, RekeyingNamesTheAccountsCredential) {
  auto table = parse_kimi_models(parse_json(
      R"({"data":[{"id":"k2","display_name":"Kimi K2","limit":{"context":1}},{"id":"k3","limit":{"context":1}}]})"));
  ASSERT_TRUE(table);
  const auto primary = rekey_kimi_models(*table, "managed:kimi-code", "kimi-code", "Alice");
  EXPECT_EQ(primary[0].first, "kimi-code/k2");
  EXPECT_EQ(primary[0].second["display_name"], "Kimi K2");
  const auto other = rekey_kimi_models(*table, "Kimi Subscription Alice",
                                       "kimi-code-tallowby-1a2b3c4d", " Alice ");
  EXPECT_EQ(other[0].first, "kimi-code-tallowby-1a2b3c4d/k2");
  EXPECT_EQ(other[0].second["provider"], "Kimi Subscription Alice");
  EXPECT_EQ(other[0].second["display_name"], "Kimi K2 (Alice)");
  EXPECT_EQ(other[1].second["display_name"], "k3 (Alice)");
}

TEST(KimiAccounts, DisplayNamesAndLabels) {
  EXPECT_EQ(kimi_account_display_name("Kimi Subscription Alice", std::nullopt),
            "Kimi Official · Alice");
  EXPECT_EQ(kimi_account_display_name("kimi-code-tallowby-1a2b3c4d", std::nullopt),
            "Kimi Official (1a2b3c4d)");
  EXPECT_EQ(kimi_account_display_name("anything", " Bob "), "Kimi Official · Bob");
  EXPECT_EQ(kimi_account_display_name("managed:kimi-code", std::nullopt), "Kimi Official");
  EXPECT_EQ(kimi_nickname_label("★★★"), std::nullopt);
  EXPECT_EQ(kimi_nickname_label("Ali!!ce  李"), "Ali ce 李");
}

TEST(KimiAccounts, OnlyTheRegionsApiOriginsMayReceiveAToken) {
  core::ServiceEndpoints e;
  e.kimi_cn_api = "https://api.cn.test";
  e.kimi_global_api = "https://api.global.test";
  e.kimi_global_oauth = "https://auth.global.test";
  const std::pair<std::string, bool> cases[] = {
      {"https://api.cn.test/coding/v1", true},
      {"https://API.global.test/coding/v1", true},
      {"https://api.cn.test", true},
      {"https://api.cn.test.evil.test/coding/v1", false},
      {"https://api.cn.test@evil.test/coding/v1", false},
      {"http://api.cn.test/coding/v1", false},
      {"https://api.cn.test:8443/coding/v1", false},
      {"https://evil.test/coding/v1", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(is_kimi_api_base(e, url), allowed) << url;
  }
  EXPECT_TRUE(is_kimi_global_provider(e, parse_json(R"({"base_url":"https://api.global.test/coding/v1"})")));
  EXPECT_TRUE(
      is_kimi_global_provider(e, parse_json(R"({"oauth":{"oauth_host":"https://auth.global.test"}})")));
  EXPECT_FALSE(is_kimi_global_provider(e, parse_json(R"({"base_url":"https://api.global.test"})")));
}

}  // namespace
}  // namespace tallowby::services::accounts::kimi
