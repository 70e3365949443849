#include "services/subscription/credentials.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json_expiry.hpp"

namespace tallowby::services::subscription {
namespace {

using models::CredentialStatus;
using S = CredentialStatus;

// A fixed clock: 2025-01-01T00:00:00Z.
constexpr std::int64_t kNow = 1735689600;
const ReadClock kClock{.now_seconds = kNow, .now_millis = kNow * 1000};

struct Case {
  const char* name;
  std::string text;
  S status;
  std::optional<std::string> message;
  std::optional<std::string> token;
  std::optional<std::string> companion = std::nullopt;
};

void expect_case(const Case& c, const ToolCredential& got) {
  EXPECT_EQ(got.status, c.status) << c.name;
  if (c.message) {
    EXPECT_EQ(got.message.value_or("<none>").substr(0, c.message->size()), *c.message) << c.name;
  } else {
    EXPECT_EQ(got.message, std::nullopt) << c.name;
  }
  EXPECT_EQ(got.access_token, c.token) << c.name;
  EXPECT_EQ(got.companion, c.companion) << c.name;
}

std::string claude(std::string entry) { return R"({"claudeAiOauth":)" + entry + "}"; }

TEST(ClaudeCredentials, DecisionTable) {
  const std::string past = "\"2024-12-31T23:59:59Z\"";
  const Case cases[] = {
      {"not json", "{", S::ParseError, "Failed to parse credentials JSON: ", std::nullopt},
      {"no entry", R"({"other":{}})", S::ParseError, "No OAuth entry found in credentials",
       std::nullopt},
      {"array root", "[]", S::ParseError, "No OAuth entry found in credentials", std::nullopt},
      {"wrong type", claude(R"({"accessToken":5})"), S::ParseError,
       "Failed to parse OAuth entry: ", std::nullopt},
      {"empty token", claude(R"({"accessToken":""})"), S::ParseError,
       "accessToken is empty or missing", std::nullopt},
      {"no expiry", claude(R"({"accessToken":"t"})"), S::Valid, std::nullopt, "t"},
      {"expired, no refresh", claude(R"({"accessToken":"t","expiresAt":)" + past + "}"), S::Expired,
       "OAuth token has expired", "t"},
      {"expired, refresh pending",
       claude(R"({"accessToken":"t","refreshToken":"r","expiresAt":)" + past + "}"),
       S::RefreshPending,
       "Access token has expired; Claude Code refreshes it the next time it runs", "t"},
      {"refresh token expired too",
       claude(R"({"accessToken":"t","refreshToken":"r","expiresAt":)" + past +
              R"(,"refreshTokenExpiresAt":1000})"),
       S::Expired, "OAuth token has expired", "t"},
      {"seconds up to 1e12", claude(R"({"accessToken":"t","expiresAt":1000000000000})"), S::Valid,
       std::nullopt, "t"},
      {"milliseconds above", claude(R"({"accessToken":"t","expiresAt":1000000000001})"), S::Expired,
       "OAuth token has expired", "t"},
      {"ISO without zone", claude(R"({"accessToken":"t","expiresAt":"2024-12-31T23:00:00.5"})"),
       S::Expired, "OAuth token has expired", "t"},
      {"fraction is no time", claude(R"({"accessToken":"t","expiresAt":1.5})"), S::Valid,
       std::nullopt, "t"},
      {"negative is no time", claude(R"({"accessToken":"t","expiresAt":-1})"), S::Valid,
       std::nullopt, "t"},
      {"true is no time", claude(R"({"accessToken":"t","expiresAt":true})"), S::Valid, std::nullopt,
       "t"},
      {"the first key wins",
       R"({"claudeAiOauth":{"accessToken":"a"},"claude.ai_oauth":{"accessToken":"b"}})", S::Valid,
       std::nullopt, "a"},
      {"the second key", R"({"claude.ai_oauth":{"accessToken":"b"}})", S::Valid, std::nullopt, "b"},
  };
  for (const auto& c : cases) {
    expect_case(c, parse_claude_credentials(c.text, kClock));
  }
}

std::string codex(std::string_view last_refresh) {
  return std::string(
             R"({"auth_mode":"chatgpt","tokens":{"access_token":"at","account_id":"acc"},"last_refresh":")") +
         std::string(last_refresh) + "\"}";
}

TEST(CodexCredentials, DecisionTable) {
  const Case cases[] = {
      {"api key mode with tokens", R"({"auth_mode":"apikey","tokens":{"access_token":"at"}})",
       S::NotFound, "Codex not using OAuth mode", std::nullopt},
      {"no mode", R"({"OPENAI_API_KEY":"sk"})", S::NotFound, "Codex not using OAuth mode",
       std::nullopt},
      {"no tokens", R"({"auth_mode":"chatgpt"})", S::ParseError, "No tokens in Codex auth",
       std::nullopt},
      {"empty token", R"({"auth_mode":"chatgpt","tokens":{"access_token":""}})", S::ParseError,
       "access_token is empty or missing", std::nullopt},
      {"not an object", "[1]", S::ParseError, "Failed to parse Codex auth JSON: ", std::nullopt},
      {"exactly 8 days", codex("2024-12-24T00:00:00Z"), S::Valid, std::nullopt, "at", "acc"},
      {"8 days and a second", codex("2024-12-23T23:59:59Z"), S::Expired,
       "Codex token may be stale (>8 days since last refresh)", "at", "acc"},
      {"in the future", codex("2030-01-01T00:00:00Z"), S::Valid, std::nullopt, "at", "acc"},
      {"unparsable refresh", codex("yesterday"), S::Valid, std::nullopt, "at", "acc"},
  };
  for (const auto& c : cases) {
    expect_case(c, parse_codex_auth(c.text, kClock));
  }
}

TEST(GeminiCredentials, DecisionTable) {
  const std::string now_ms = std::to_string(kNow * 1000);
  const Case cases[] = {
      {"expiry equal to now", R"({"access_token":"g","expiry_date":)" + now_ms + "}", S::Valid,
       std::nullopt, "g"},
      {"a millisecond before",
       R"({"access_token":"g","refresh_token":"r","expiry_date":)" +
           std::to_string(kNow * 1000 - 1) + "}",
       S::Expired, "Gemini access token has expired", "g", "r"},
      {"fractional expiry", R"({"access_token":"g","expiry_date":1.5})", S::ParseError,
       "Failed to parse Gemini credentials: ", std::nullopt},
      {"no token", R"({"refresh_token":"r"})", S::ParseError, "access_token is empty or missing",
       std::nullopt},
  };
  for (const auto& c : cases) {
    expect_case(c, parse_gemini_oauth_creds(c.text, kClock));
  }
}

// An unreadable file says which record it failed to read, where, and why.
TEST(ToolCredentialFiles, ReadingErrorsNameTheRecord) {
  struct Named {
    bool codex;
    const char* text;
    const char* message;
  };
  const Named cases[] = {
      {true, R"("s")",
       "Failed to parse Codex auth JSON: invalid type: string \"s\", expected struct "
       "CodexAuthJson at line 1 column 3"},
      {true, "[]",
       "Failed to parse Codex auth JSON: invalid length 0, expected struct CodexAuthJson with 3 "
       "elements at line 1 column 1"},
      {true, R"({"auth_mode":"chatgpt","tokens":"t"})",
       "Failed to parse Codex auth JSON: invalid type: string \"t\", expected struct "
       "CodexTokens at line 1 column 35"},
      {true, R"({"auth_mode":"chatgpt","tokens":{"access_token":"a","access_token":"b"}})",
       "Failed to parse Codex auth JSON: duplicate field `access_token` at line 1 column 66"},
      {false, "5",
       "Failed to parse Gemini credentials: invalid type: integer `5`, expected struct "
       "GeminiOAuthCredsFile at line 1 column 1"},
      {false, R"({"access_token":"a","access_token":"b"})",
       "Failed to parse Gemini credentials: duplicate field `access_token` at line 1 column 34"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.text);
    const ToolCredential got =
        c.codex ? parse_codex_auth(c.text, kClock) : parse_gemini_oauth_creds(c.text, kClock);
    EXPECT_EQ(got.status, S::ParseError);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.access_token, std::nullopt);
  }
}

TEST(GrokCredentials, DecisionTable) {
  const std::string issuer = "https://auth.x.ai";
  const Case cases[] = {
      {"the last issuer entry wins",
       R"({"https://auth.x.ai::a":{"key":"one"},"https://auth.x.ai::b":{"key":"two"}})", S::Valid,
       std::nullopt, "two"},
      {"a sign-in entry only as fallback",
       R"({"https://x/sign-in":{"key":"fb"},"https://auth.x.ai::a":{"key":"main"}})", S::Valid,
       std::nullopt, "main"},
      {"the fallback", R"({"https://x/sign-in":{"key":"fb"},"https://auth.x.ai::a":{"key":""}})",
       S::Valid, std::nullopt, "fb"},
      {"nothing usable", R"({"other":{"key":"k"}})", S::ParseError,
       "Grok auth.json contains no usable access token", std::nullopt},
      {"root not an object", "[]", S::ParseError, "Grok auth.json root is not an object",
       std::nullopt},
      {"expiry equal to now",
       R"({"https://auth.x.ai::a":{"key":"k","expires_at":"2025-01-01T00:00:00Z"}})", S::Valid,
       std::nullopt, "k"},
      {"a second earlier, no refresh",
       R"({"https://auth.x.ai::a":{"key":"k","expires_at":"2024-12-31T23:59:59"}})", S::Expired,
       "Grok OAuth token has expired", "k"},
      {"a second earlier, refresh",
       R"({"https://auth.x.ai::a":{"key":"k","refresh_token":"r","expires_at":"2024-12-31T23:59:59Z"}})",
       S::RefreshPending, "Access token has expired; Grok refreshes it the next time it runs", "k"},
      {"unparsable expiry", R"({"https://auth.x.ai::a":{"key":"k","expires_at":"soon"}})", S::Valid,
       std::nullopt, "k"},
  };
  for (const auto& c : cases) {
    expect_case(c, parse_grok_auth(c.text, issuer, kClock));
  }
}

TEST(ToolCredentialFiles, AMissingFileIsNotFoundAndAnUnreadableOneAParseError) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tallowby-creds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto missing = dir / "missing.json";
  for (const ToolCredential& c :
       {read_claude_credentials(missing, kClock), read_codex_credentials(missing, kClock),
        read_gemini_credentials(missing, kClock), read_grok_credentials(missing, "i", kClock)}) {
    EXPECT_EQ(c.status, S::NotFound);
    EXPECT_EQ(c.message, std::nullopt);
  }
  // A folder where the file should be: its metadata reads, the read fails.
  const auto folder = dir / "folder.json";
  std::filesystem::create_directories(folder);
  const ToolCredential c = read_claude_credentials(folder, kClock);
  EXPECT_EQ(c.status, S::ParseError);
  EXPECT_TRUE(c.message->starts_with("Failed to read credentials file: ")) << *c.message;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallowby::services::subscription
