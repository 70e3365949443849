// The "/auto" answer's validity check, the transport error mapping and the prompt's reminder
// removal.

#include "proxy/providers/copilot_auto.hpp"

#include <gtest/gtest.h>

#include "models/base64_text.hpp"
#include "proxy/http_client.hpp"

namespace tallowby::proxy::providers {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

std::string token_with(std::string_view claims) {
  std::string s = models::base64url_encode(claims);
  while (s.ends_with('=')) {
    s.pop_back();
  }
  return "hdr." + s + ".sig";
}

CopilotAutoClocks fixed_clocks(std::chrono::steady_clock::time_point mono) {
  return {.monotonic = [mono] { return mono; }, .unix_seconds = [] { return kNow; }};
}

TEST(CopilotAuto, ExpiresAtReadsTextNumbersAndMilliseconds) {
  struct Case {
    json::Value value;
    std::expected<std::optional<std::int64_t>, std::string> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {std::int64_t{1'000'000'000'000}, std::int64_t{1'000'000'000}},
      {std::int64_t{99'999'999'999}, std::int64_t{99'999'999'999}},
      {" 1700000100 ", std::int64_t{1'700'000'100}},
      {"+5", std::int64_t{5}},
      {"2023-11-14T22:13:20+01:00", std::int64_t{1'699'996'400}},
      {"2023-11-14 22:13:20Z", std::int64_t{1'700'000'000}},
      {1.9, std::int64_t{1}},
      {"-", std::unexpected(std::string("expires_at 不是可识别的时间格式"))},
      {"", std::unexpected(std::string("expires_at 不是可识别的时间格式"))},
      {true, std::unexpected(std::string("expires_at 类型不受支持"))},
      {json::Value::object(), std::unexpected(std::string("expires_at 类型不受支持"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_copilot_auto_expires_at(&c.value), c.expected) << c.value.dump();
  }
  EXPECT_EQ(parse_copilot_auto_expires_at(nullptr), std::nullopt);
}

TEST(CopilotAuto, TheEarlierExpiryLimitsTheDecision) {
  const auto mono = std::chrono::steady_clock::now();
  const auto clocks = fixed_clocks(mono);
  struct Case {
    std::string_view name;
    std::string token;
    json::Value expires_at;
    std::optional<std::int64_t> seconds_left;  // none: refused with `message`
    std::string_view message;
  };
  const Case cases[] = {
      {"top only", "opaque", kNow + 300, 300, ""},
      {"token exp only", token_with(R"({"exp":1700000060})"), nullptr, 60, ""},
      {"earlier wins", token_with(R"({"exp":1700000060})"), kNow + 600, 60, ""},
      {"no expiry", "opaque", nullptr, std::nullopt, "Copilot /auto 响应缺少可证期限"},
      {"token expired", token_with(R"({"exp":1699999000})"), kNow + 600, std::nullopt,
       "Copilot /auto 响应的授权期限已过期，拒绝使用该决议"},
      {"bad top", "opaque", true, std::nullopt,
       "Copilot /auto 响应顶层 expires_at 无效: expires_at 类型不受支持"},
  };
  for (const auto& c : cases) {
    auto d = validate_copilot_auto_decision("gpt-5", c.token, c.expires_at, clocks);
    if (c.seconds_left) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().display();
      EXPECT_EQ(d->expires_at - mono, std::chrono::seconds(*c.seconds_left)) << c.name;
      EXPECT_EQ(d->selected_model, "gpt-5");
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error().kind, ProxyErrorKind::TransformError) << c.name;
      EXPECT_EQ(d.error().message, c.message) << c.name;
    }
  }
}

TEST(CopilotAuto, SessionTokenExpiryReadsBothAlphabets) {
  EXPECT_EQ(copilot_session_token_exp("nodot"), std::nullopt);
  EXPECT_EQ(copilot_session_token_exp(token_with(R"({"exp":42})")), 42u);
  EXPECT_EQ(copilot_session_token_exp(token_with(R"({"exp":-3})")), 0u);
  EXPECT_EQ(copilot_session_token_exp(token_with(R"({"exp":7.9})")), 7u);
  EXPECT_EQ(copilot_session_token_exp(token_with(R"({"exp":"7"})")), std::nullopt);
  // Standard alphabet with padding left on.
  const std::string standard = models::base64_encode(R"({"exp":5,"a":"???"})");
  ASSERT_NE(standard.find('/'), std::string::npos);
  EXPECT_EQ(copilot_session_token_exp("h." + standard + ".s"), 5u);
}

TEST(CopilotAuto, TransportFailuresMapByKind) {
  EXPECT_EQ(map_copilot_auto_send_error({SendFailure::Timeout, "slow"}).display(),
            ProxyError::timeout("Copilot /auto request timed out: slow").display());
  EXPECT_EQ(map_copilot_auto_send_error({SendFailure::Connect, "refused"}).message,
            "Failed to reach Copilot /auto: refused");
  EXPECT_EQ(map_copilot_auto_read_error(ProxyError::timeout("t")).kind, ProxyErrorKind::Timeout);
  EXPECT_EQ(map_copilot_auto_read_error(ProxyError::forward_failed("cut")).message,
            "Failed to parse Copilot /auto response JSON: cut");
}

TEST(CopilotAuto, RemindersAreRemovedFromPrompts) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"  plain  ", {"plain"}},
      {"a<system-reminder>x</system-reminder>b", {"ab"}},
      {"<system-reminder>only</system-reminder>", {}},
      {"keep <system-reminder>open", {"keep <system-reminder>open"}},
      {"a<system-reminder>1</system-reminder> b <system-reminder>2", {"a b <system-reminder>2"}},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<std::string> out;
    strip_system_reminders(text, out);
    EXPECT_EQ(out, expected) << text;
  }
  EXPECT_EQ(copilot_auto_prompt_json({"hi", false}), R"({"prompt":"hi","has_image":false})");
}

}  // namespace
}  // namespace tallowby::proxy::providers
