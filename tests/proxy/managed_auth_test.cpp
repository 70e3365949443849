// The pure checks of managed credentials: where a signed-in account's token may go, the
// placeholder guard, the official-login check, the bearer reader and the threshold check.

#include "proxy/forwarder/managed_auth.hpp"

#include <gtest/gtest.h>

#include "bound_card.hpp"
#include "models/provider.hpp"

namespace tallowby::proxy::forwarder {
namespace {

using providers::AuthScheme;
using providers::VendorBases;

TEST(ManagedTokenHost, OnlyTheVendorsOwnOriginsReceiveTheToken) {
  const VendorBases bases;
  struct Case {
    AuthScheme scheme;
    std::string_view url;
    std::optional<std::string> endpoint;
    bool allowed;
  };
  const Case cases[] = {
      {AuthScheme::CodexLogin, "https://chatgpt.com/backend-api/codex/responses", {}, true},
      {AuthScheme::CodexLogin, "https://ChatGPT.COM/backend-api/codex/responses", {}, true},
      {AuthScheme::CodexLogin, "https://chatgpt.com:443/backend-api/codex/responses", {}, true},
      {AuthScheme::CodexLogin, "http://chatgpt.com/backend-api/codex/responses", {}, false},
      {AuthScheme::CodexLogin, "https://chatgpt.com:8443/backend-api/codex", {}, false},
      {AuthScheme::CodexLogin, "https://api.chatgpt.com/backend-api/codex", {}, false},
      {AuthScheme::CodexLogin, "https://chatgpt.com.evil.example/backend-api/codex", {}, false},
      {AuthScheme::XaiLogin, "https://api.x.ai/v1/responses", {}, true},
      {AuthScheme::XaiLogin, "https://x.ai/v1/responses", {}, false},
      {AuthScheme::XaiLogin, "https://api.x.ai.evil.example/v1", {}, false},
      {AuthScheme::CopilotToken, "https://api.githubcopilot.com/chat/completions", {}, true},
      {AuthScheme::CopilotToken, "https://api.individual.githubcopilot.com/responses", {}, true},
      {AuthScheme::CopilotToken, "https://githubcopilot.com/models", {}, true},
      {AuthScheme::CopilotToken, "https://evilgithubcopilot.com/models", {}, false},
      {AuthScheme::CopilotToken, "https://githubcopilot.com.evil.example/models", {}, false},
      {AuthScheme::CopilotToken, "http://api.githubcopilot.com/models", {}, false},
      {AuthScheme::CopilotToken, "https://api.githubcopilot.com:444/models", {}, false},
      {AuthScheme::CopilotToken, "https://copilot-api.corp.example/chat/completions", {}, false},
      {AuthScheme::CopilotToken, "https://copilot-api.corp.example/chat/completions",
       "https://copilot-api.corp.example", true},
      {AuthScheme::CopilotToken, "https://copilot-api.corp.example:8443/chat",
       "https://copilot-api.corp.example", false},
      {AuthScheme::CopilotToken, "not a url", {}, false},
      // A configured key is not the vendor's token: no host rule.
      {AuthScheme::Bearer, "https://anywhere.example/v1", {}, true},
  };
  for (const Case& c : cases) {
    auto refused = check_managed_token_host(c.scheme, c.url, bases, c.endpoint);
    EXPECT_EQ(!refused, c.allowed) << c.url;
    if (refused) {
      EXPECT_EQ(refused->kind, ProxyErrorKind::AuthError) << c.url;
    }
  }
  auto refused =
      check_managed_token_host(AuthScheme::XaiLogin, "https://Evil.example/v1", bases, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "Managed account token is only sent to its vendor's hosts: evil.example");
}

TEST(ManagedTokenHost, ConfiguredLoopbackBasesAreTheVendors) {
  const VendorBases bases{.chatgpt_codex = "http://127.0.0.1:4001/backend-api/codex",
                          .xai_api = "http://127.0.0.1:4002/v1",
                          .copilot_api = "http://127.0.0.1:4003"};
  EXPECT_FALSE(check_managed_token_host(
      AuthScheme::CodexLogin, "http://127.0.0.1:4001/backend-api/codex/responses", bases, {}));
  EXPECT_TRUE(
      check_managed_token_host(AuthScheme::CodexLogin, "http://127.0.0.1:4002/v1", bases, {}));
  EXPECT_FALSE(check_managed_token_host(AuthScheme::CopilotToken,
                                        "http://127.0.0.1:4003/chat/completions", bases, {}));
  // The public Copilot domain is no longer the configured one.
  EXPECT_TRUE(check_managed_token_host(
      AuthScheme::CopilotToken, "https://api.githubcopilot.com/chat/completions", bases, {}));
}

TEST(ProxyManagedPlaceholderGuard, RefusesThePlaceholderTowardsManagedVendorsOnly) {
  const VendorBases bases;
  struct Case {
    std::string_view url;
    Header header;
    bool refused;
  };
  const Case cases[] = {
      {"https://api.githubcopilot.com/chat/completions",
       {"authorization", "Bearer PROXY_MANAGED"},
       true},
      {"https://API.Enterprise.GithubCopilot.com/x",
       {"authorization", "Bearer PROXY_MANAGED"},
       true},
      {"https://api.githubcopilot.com/x", {"x-custom", "a PROXY_MANAGED b"}, true},
      {"https://api.githubcopilot.com/x", {"x-custom", "PROXY_MANAGED\x01"}, false},
      {"https://api.githubcopilot.com/x", {"x-custom", "proxy_managed"}, false},
      {"https://api.x.ai/v1/responses", {"authorization", "Bearer PROXY_MANAGED"}, true},
      {"https://api.x.ai/v2/responses", {"authorization", "Bearer PROXY_MANAGED"}, false},
      {"https://api.x.ai/v1", {"authorization", "Bearer PROXY_MANAGED"}, false},
      {"https://chatgpt.com/backend-api/codex/responses", {"x-key", "PROXY_MANAGED"}, true},
      {"https://chatgpt.com/backend-api/other", {"x-key", "PROXY_MANAGED"}, false},
      {"https://api.openai.com/v1/responses", {"authorization", "Bearer PROXY_MANAGED"}, false},
      {"https://evilgithubcopilot.com/x", {"authorization", "Bearer PROXY_MANAGED"}, false},
      {"::not a url", {"authorization", "Bearer PROXY_MANAGED"}, false},
  };
  for (const Case& c : cases) {
    auto refused = guard_proxy_managed_placeholder(c.url, {{"accept", "*/*"}, c.header}, bases);
    EXPECT_EQ(refused.has_value(), c.refused) << c.url << " " << c.header.value;
    if (refused) {
      EXPECT_EQ(refused->kind, ProxyErrorKind::AuthError);
      EXPECT_EQ(refused->message,
                "Managed account proxy auth was not resolved; PROXY_MANAGED must not be sent "
                "upstream");
    }
  }
}

TEST(BearerTokenFromAuthorization, TakesExactlyTwoWordsWithTheBearerScheme) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},           {"BEARER    abc", "abc"},     {"  bearer\tabc  ", "abc"},
      {"Bearer", std::nullopt},        {"Bearer a b", std::nullopt}, {"Basic abc", std::nullopt},
      {"Bearer ab\x01", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    if (c.value) {
      headers.push_back({"Authorization", *c.value});
    }
    EXPECT_EQ(bearer_token_from_authorization(headers), c.token) << c.value.value_or("<none>");
  }
}

models::Provider official_card(std::optional<std::string> bound) {
  models::Provider p;
  p.id = "official";
  if (bound) {
    p.meta = proxy::testing::bound_meta("codex_oauth", *bound, false);
  }
  return p;
}

TEST(CodexOfficialLoginRequest, ChecksTheToolsLoginAndTheBoundAccount) {
  constexpr std::string_view kMissing = "Codex 官方登录不可用，请先在 Codex 中完成 ChatGPT 登录";
  constexpr std::string_view kWrong =
      "当前 Codex 会话未加载所选 ChatGPT 账号，请重启 Codex 或新建会话后重试";
  struct Case {
    const char* name;
    HeaderList headers;
    std::optional<std::string> bound;
    std::optional<std::string> expected;
    bool token_matches;
    std::optional<std::string_view> error;  // none: passes; "" the placeholder text
  };
  const Case cases[] = {
      {"no authorization", {}, {}, {}, false, kMissing},
      {"blank", {{"authorization", "   "}}, {}, {}, false, kMissing},
      {"invisible byte", {{"authorization", "Bearer t\x7f"}}, {}, {}, false, kMissing},
      {"placeholder", {{"authorization", "Bearer PROXY_MANAGED"}}, {}, {}, false, ""},
      {"unbound passes", {{"authorization", "Bearer t"}}, {}, {}, false, std::nullopt},
      {"bound, match",
       {{"authorization", "Bearer t"}, {"chatgpt-account-id", " ws-1 "}},
       "acct",
       "ws-1",
       true,
       std::nullopt},
      {"bound, other account id",
       {{"authorization", "Bearer t"}, {"chatgpt-account-id", "ws-2"}},
       "acct",
       "ws-1",
       true,
       kWrong},
      {"bound, token of another login",
       {{"authorization", "Bearer t"}, {"chatgpt-account-id", "ws-1"}},
       "acct",
       "ws-1",
       false,
       kWrong},
      {"bound without expected id, header absent",
       {{"authorization", "Bearer t"}},
       "acct",
       {},
       true,
       std::nullopt},
      {"bound without expected id, header sent",
       {{"authorization", "Bearer t"}, {"chatgpt-account-id", "ws-1"}},
       "acct",
       {},
       true,
       kWrong},
      {"blank binding is none", {{"authorization", "Bearer t"}}, "  ", {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto refused = check_codex_official_login_request(c.headers, official_card(c.bound), c.expected,
                                                      c.token_matches);
    ASSERT_EQ(refused.has_value(), c.error.has_value()) << c.name;
    if (!refused) {
      continue;
    }
    EXPECT_EQ(refused->kind, ProxyErrorKind::AuthError) << c.name;
    if (c.error->empty()) {
      EXPECT_TRUE(refused->message.starts_with("已切换到 OpenAI 官方供应商")) << c.name;
    } else {
      EXPECT_EQ(refused->message, *c.error) << c.name;
    }
  }
}

TEST(CodexQuotaProtectionSettings, ThresholdsMustLieWithinOneToNinetyNine) {
  struct Case {
    std::uint8_t five_hour;
    std::uint8_t weekly;
    bool valid;
  };
  for (const Case& c : {Case{0, 50, false}, Case{1, 50, true}, Case{99, 99, true},
                        Case{50, 100, false}, Case{1, 1, true}}) {
    settings::CodexQuotaProtection q;
    q.five_hour_threshold = c.five_hour;
    q.weekly_threshold = c.weekly;
    auto st = validate_settings(q);
    EXPECT_EQ(st.has_value(), c.valid) << int(c.five_hour) << "/" << int(c.weekly);
    if (!st) {
      EXPECT_EQ(st.error().display(),
                AppError::config("Codex quota protection thresholds must be integers from 1 to 99")
                    .display());
    }
  }
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
