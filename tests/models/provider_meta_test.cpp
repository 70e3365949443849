#include "models/provider_meta.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tallowby::models {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct ReadCase {
  const char* name;
  const char* json;
  // Empty: the read succeeds and writes back as `written`.
  const char* error;
  const char* written;
};

const ReadCase kMetaCases[] = {
    {"empty object", "{}", "", "{}"},
    {"camel-case spellings of snake keys are skipped",
     R"({"customEndpoints":{"x":1},"usageScript":5})", "", "{}"},
    {"null map fails", R"({"custom_endpoints":null})", "invalid type: null", ""},
    {"null route map fails", R"({"claudeDesktopModelRoutes":null})", "invalid type: null", ""},
    {"number multiplier fails", R"({"costMultiplier":1.5})", "invalid type: floating point", ""},
    {"text multiplier kept", R"({"costMultiplier":"1.5"})", "", R"({"costMultiplier":"1.5"})"},
    {"integer token limit", R"({"maxOutputTokens":4096})", "", R"({"maxOutputTokens":4096})"},
    {"negative token limit", R"({"maxOutputTokens":-1})", "invalid value", ""},
    {"float token limit", R"({"maxOutputTokens":4096.0})", "invalid type", ""},
    {"text token limit", R"({"maxOutputTokens":"4096"})", "invalid type", ""},
    {"mode case-sensitive", R"({"claudeDesktopMode":"Proxy"})", "unknown variant `Proxy`", ""},
    {"mode accepted", R"({"claudeDesktopMode":"proxy"})", "", R"({"claudeDesktopMode":"proxy"})"},
    {"format enum", R"({"opencodeConfigFormat":"v2"})", "", R"({"opencodeConfigFormat":"v2"})"},
    {"free api format kept", R"({"apiFormat":"bedrock"})", "", R"({"apiFormat":"bedrock"})"},
    {"duplicate equal values fail", R"({"isPartner":true,"isPartner":true})",
     "duplicate field `isPartner`", ""},
    {"flag as text fails", R"({"isFullUrl":"true"})", "invalid type", ""},
    {"flag as number fails", R"({"isFullUrl":1})", "invalid type", ""},
    {"nulls are absent", R"({"isPartner":null,"apiFormat":null,"authBinding":null})", "", "{}"},
    {"empty usage script fails", R"({"usage_script":{}})", "missing field `enabled`", ""},
    {"failing endpoint fails", R"({"custom_endpoints":{"u":{"url":"u"}}})",
     "missing field `addedAt`", ""},
    {"empty stack list written", R"({"stackModels":[]})", "", R"({"stackModels":[]})"},
    {"empty endpoint map not written", R"({"custom_endpoints":{}})", "", "{}"},
    {"unknown keys of any value skipped", R"({"a":{"b":[1,{}]},"c":[null],"d":null})", "", "{}"},
    {"string is not a record", R"("meta")",
     "invalid type: string \"meta\", expected struct "
     "ProviderMeta",
     ""},
    {"later map entry wins",
     R"({"custom_endpoints":{"u":{"url":"a","addedAt":1},"u":{"url":"b","addedAt":2}}})", "",
     R"({"custom_endpoints":{"u":{"url":"b","addedAt":2}}})"},
};

TEST(ProviderMetaTest, ReadsTextAndValueAlike) {
  for (const auto& c : kMetaCases) {
    SCOPED_TRACE(c.name);
    auto from_text_r = read_provider_meta(std::string_view(c.json));
    auto parsed = json::Value::parse(c.json);
    auto from_value_r = read_provider_meta(parsed);
    auto from_buffer_r = read_provider_meta_buffered(parsed);
    if (*c.error == '\0') {
      ASSERT_TRUE(from_text_r) << from_text_r.error().display();
      ASSERT_TRUE(from_value_r) << from_value_r.error().message;
      ASSERT_TRUE(from_buffer_r) << from_buffer_r.error().message;
      EXPECT_EQ(write_provider_meta(*from_text_r), c.written);
      EXPECT_EQ(*from_text_r, *from_value_r);
      EXPECT_EQ(*from_text_r, *from_buffer_r);
    } else {
      ASSERT_FALSE(from_text_r);
      EXPECT_THAT(from_text_r.error().message, HasSubstr(c.error));
      // Parsed JSON collapses repeated keys, so only the text form can see duplicates.
      if (std::string_view(c.error).starts_with("duplicate")) {
        continue;
      }
      ASSERT_FALSE(from_value_r);
      EXPECT_THAT(from_value_r.error().message, HasSubstr(c.error));
    }
  }
}

ProviderMeta full_meta() {
  ProviderMeta m;
  m.custom_endpoints["https://a.example"] = {"https://a.example", 10, 20};
  m.common_config_enabled = false;
  m.claude_desktop_mode = ClaudeDesktopMode::Proxy;
  m.claude_desktop_model_routes["opus"] = {"up-model", "Label", true};
  m.usage_script = UsageScript{.enabled = true, .language = "js", .code = "return 1"};
  m.usage_script->auto_query_interval = 30;
  m.endpoint_auto_select = true;
  m.is_partner = false;
  m.partner_promotion_key = "promo";
  m.billing_multiplier = "2";
  m.cost_multiplier = "0.5";
  m.pricing_model_source = "response";
  m.limit_daily_usd = "10.00";
  m.limit_monthly_usd = "100";
  m.api_format = "openai_chat";
  m.codex_copilot_api_format = "responses";
  m.auth_binding = AuthBinding{AuthBindingSource::ManagedAccount, "codex_oauth", "acc-1"};
  m.api_key_field = "ANTHROPIC_API_KEY";
  m.is_full_url = true;
  m.prompt_cache_key = "k";
  m.prompt_cache_routing = "r";
  m.codex_fast_mode = true;
  m.codex_chat_reasoning =
      CodexChatReasoningConfig{.supports_thinking = true, .effort_param = "reasoning_effort"};
  m.claude_reasoning_effort = "off";
  m.impersonate_claude_code = false;
  m.max_output_tokens = UINT64_MAX;
  m.custom_user_agent = "ua/1";
  m.local_proxy_request_overrides =
      LocalProxyRequestOverrides{{{"x-a", "1"}}, json::Value::parse(R"({"temperature":0})")};
  m.live_config_managed = true;
  m.opencode_config_format = OpenCodeConfigFormat::V1;
  m.provider_type = "github_copilot";
  m.github_account_id = "gh-1";
  m.stack_models = std::vector<ClaudeStackModel>{{"m1", "One", true}, {"m2", std::nullopt, false}};
  return m;
}

TEST(ProviderMetaTest, FullRecordRoundTripsInKeyOrder) {
  const ProviderMeta m = full_meta();
  const std::string text = write_provider_meta(m);
  EXPECT_EQ(text.find(", "), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  auto back = read_provider_meta(std::string_view(text));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);

  const auto v = to_value(m);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) {
    keys.push_back(k);
  }
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys.front(), "custom_endpoints");
  EXPECT_EQ(keys[4], "usage_script");
  EXPECT_EQ(keys.back(), "stackModels");
  EXPECT_THAT(text, HasSubstr(R"("stackModels":[{"model":"m1","displayName":"One","oneM":true},)"
                              R"({"model":"m2"}])"));
}

TEST(ProviderMetaTest, ArrayFormTakesExactlyThirtyTwoValues) {
  auto nulls = [](int n, bool maps) {
    json::Value a = json::Value::array();
    for (int i = 0; i < n; ++i) {
      a.push_back(maps && (i == 0 || i == 3) ? json::Value::object() : json::Value());
    }
    return a;
  };
  auto r32 = read_provider_meta(std::string_view(json::dump_compact(nulls(32, true))));
  ASSERT_TRUE(r32) << r32.error().display();
  EXPECT_EQ(*r32, ProviderMeta{});
  auto with_list = nulls(32, true);
  with_list[31] = json::Value::parse(R"([{"model":"m"}])");
  auto r = read_provider_meta(with_list);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->stack_models);
  EXPECT_EQ(r->stack_models->at(0).model, "m");

  // No version of the program wrote the array form, so a short one is refused like any other.
  for (int n : {0, 30, 31}) {
    SCOPED_TRACE(n);
    auto bad = read_provider_meta(std::string_view(json::dump_compact(nulls(n, true))));
    ASSERT_FALSE(bad);
    EXPECT_THAT(
        bad.error().message,
        MatchesRegex("invalid length [0-9]+, expected struct ProviderMeta with 32 elements"));
    if (n == 31) {
      EXPECT_EQ(bad.error().message,
                "invalid length 31, expected struct ProviderMeta with 32 elements");
    }
  }
  auto too_long = nulls(33, true);
  EXPECT_FALSE(read_provider_meta(std::string_view(json::dump_compact(too_long))));
}

struct SubCase {
  const char* name;
  std::function<std::string(std::string_view)> read_and_write;  // "" on failure => error text
  const char* input;
  const char* expect;  // written form, or "!" + error fragment
};

template <class T>
std::string rw(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? to_compact(*r) : "!" + r.error().message;
}

TEST(ProviderMetaSubRecordsTest, ReadAndWrite) {
  const SubCase cases[] = {
      {"reasoning empty", rw<CodexChatReasoningConfig>, "{}", "{}"},
      {"binding source only", rw<AuthBinding>, R"({"source":"managed_account"})",
       R"({"source":"managed_account"})"},
      {"binding default source", rw<AuthBinding>, "{}", R"({"source":"provider_config"})"},
      {"binding source case", rw<AuthBinding>, R"({"source":"Managed_Account"})",
       "!unknown variant `Managed_Account`"},
      {"endpoint without lastUsed", rw<CustomEndpoint>, R"({"url":"u","addedAt":5})",
       R"({"url":"u","addedAt":5})"},
      {"endpoint without addedAt", rw<CustomEndpoint>, R"({"url":"u"})",
       "!missing field `addedAt`"},
      {"stack oneM null", rw<ClaudeStackModel>, R"({"model":"m","oneM":null})",
       "!invalid type: null, expected a boolean"},
      {"stack oneM missing", rw<ClaudeStackModel>, R"({"model":"m"})", R"({"model":"m"})"},
      {"stack one-element array", rw<ClaudeStackModel>, R"(["m"])", R"({"model":"m"})"},
      {"stack empty array", rw<ClaudeStackModel>, "[]",
       "!invalid length 0, expected struct ClaudeStackModel with 3 elements"},
      {"header value number", rw<LocalProxyRequestOverrides>, R"({"headers":{"a":1}})",
       "!invalid type: integer `1`, expected a string"},
      {"empty headers dropped", rw<LocalProxyRequestOverrides>, R"({"headers":{}})", "{}"},
      {"last header value wins", rw<LocalProxyRequestOverrides>,
       R"({"headers":{"a":"1","a":"2"},"body":null})", R"({"headers":{"a":"2"}})"},
      {"route optional parts", rw<ClaudeDesktopModelRoute>, R"({"model":"m","supports1m":false})",
       R"({"model":"m","supports1m":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.read_and_write(c.input);
    if (c.expect[0] == '!') {
      EXPECT_THAT(got, HasSubstr(c.expect));
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
}

TEST(ProviderMetaSubRecordsTest, DesktopModeFromSingleKeyObject) {
  auto ok = read_provider_meta(std::string_view(R"({"claudeDesktopMode":{"proxy":null}})"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->claude_desktop_mode, ClaudeDesktopMode::Proxy);
  EXPECT_FALSE(read_provider_meta(std::string_view(R"({"claudeDesktopMode":{"proxy":1}})")));
}

}  // namespace
}  // namespace tallowby::models

namespace tallowby::models {
namespace {

TEST(ProviderMetaTest, TrimmedBoundAccountIdDropsBlankIds) {
  struct Case {
    std::optional<std::string> account;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" acct-1\t", "acct-1"}, {"   ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    ProviderMeta meta;
    meta.auth_binding = AuthBinding{AuthBindingSource::ManagedAccount, "xai_oauth", c.account};
    EXPECT_EQ(trimmed_bound_account_id(meta, "xai_oauth"), c.expected) << c.account.value_or("-");
    EXPECT_EQ(trimmed_bound_account_id(meta, "codex_oauth"), std::nullopt);
  }
  ProviderMeta copilot;
  copilot.github_account_id = " gh-7 ";
  EXPECT_EQ(trimmed_bound_account_id(copilot, "github_copilot"), "gh-7");
  EXPECT_EQ(trimmed_bound_account_id(std::nullopt, "github_copilot"), std::nullopt);
}

}  // namespace
}  // namespace tallowby::models
