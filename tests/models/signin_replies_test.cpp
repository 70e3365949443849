// The device-flow replies the sign-in centre reads (GitHub's device code and token poll, the
// ChatGPT device code and its poll) and the ChatGPT polling interval.

#include <gtest/gtest.h>

#include <string>

#include "models/signin_centre_records.hpp"
#include "record_cases.hpp"

namespace tallowby::models {
namespace {

using testing::text_read_error;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SigninReplies, EachReplyReadsOrIsRefused) {
  struct Case {
    const char* what;
    std::string error;  // from the reader under test
    bool reads;
  };
  const std::string gh = R"("device_code":"d","user_code":"u","verification_uri":"v",)";
  const Case cases[] = {
      {"GitHub reply",
       text_read_error<GitHubDeviceCodeResponse>(
           "{" + gh + R"("expires_in":9,"interval":5,"verification_uri_complete":1})"),
       true},
      {"GitHub interval as text",
       text_read_error<GitHubDeviceCodeResponse>("{" + gh + R"("expires_in":9,"interval":"5"})"),
       false},
      {"GitHub interval missing",
       text_read_error<GitHubDeviceCodeResponse>("{" + gh + R"("expires_in":9})"), false},
      {"GitHub device code twice",
       text_read_error<GitHubDeviceCodeResponse>(
           "{" + gh + R"("device_code":"x","expires_in":9,"interval":5})"),
       false},
      {"GitHub array form", text_read_error<GitHubDeviceCodeResponse>(R"(["d","u","v",9,5])"),
       true},
      {"Codex interval as text",
       text_read_error<codex::DeviceCodeResponse>(
           R"({"device_auth_id":"d","user_code":"u","interval":"5"})"),
       true},
      {"Codex expiry null",
       text_read_error<codex::DeviceCodeResponse>(
           R"({"device_auth_id":"d","user_code":"u","expires_in":null})"),
       true},
      {"Codex negative expiry",
       text_read_error<codex::DeviceCodeResponse>(
           R"({"device_auth_id":"d","user_code":"u","expires_in":-1})"),
       false},
      {"empty token poll", text_read_error<GitHubOAuthResponse>("{}"), true},
      {"token poll with an extra number",
       text_read_error<GitHubOAuthResponse>(R"({"error":"slow_down","interval":10})"), true},
      {"access token twice",
       text_read_error<GitHubOAuthResponse>(R"({"access_token":"a","access_token":"b"})"), false},
      {"token poll, 129 levels inside",
       text_read_error<GitHubOAuthResponse>(R"({"x":)" + nested(128) + "}"), false},
      {"text after the value", text_read_error<GitHubOAuthResponse>("{} x"), false},
      {"empty poll success", text_read_error<codex::DevicePollSuccess>("{}"), false},
      {"poll success as an array",
       text_read_error<codex::DevicePollSuccess>(R"(["code","verifier"])"), true},
      {"poll success, short array", text_read_error<codex::DevicePollSuccess>(R"(["code"])"),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.empty(), c.reads) << c.what << ": " << c.error;
  }
  auto codex = from_text<codex::DeviceCodeResponse>(
      R"({"device_auth_id":"d","user_code":"u","interval":"5"})");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->interval, json::Value("5"));
  EXPECT_FALSE(codex->expires_in);
}

TEST(SigninReplies, CodexPollingInterval) {
  struct Case {
    std::optional<json::Value> interval;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {json::Value(5), 8},        {json::Value(0), 4},
      {json::Value("7"), 10},     {json::Value("+7"), 10},
      {json::Value("7s"), 8},     {json::Value(-3), 8},
      {json::Value(2.5), 8},      {json::Value(""), 8},
      {json::Value("+"), 8},      {json::Value("-7"), 8},
      {json::Value(true), 8},     {json::Value(nullptr), 8},
      {std::nullopt, 8},          {json::Value("18446744073709551616"), 8},
      {json::Value("00012"), 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codex_poll_interval_secs(c.interval), c.seconds)
        << (c.interval ? json::dump_compact(*c.interval) : "absent");
  }
}

}  // namespace
}  // namespace tallowby::models
