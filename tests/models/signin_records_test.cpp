// Account store and sign-in records: Codex store, OAuth replies, discovery, the Antigravity
// login stash and Claude's OAuth entry.

#include "models/signin_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/scoped_temp_home.hpp"
#include "record_cases.hpp"

namespace tallowby::models {
namespace {

using testing::Case;
using testing::value_read_error;

TEST(SigninRecords, VendorReplies) {
  const Case token[] = {
      {R"({"token_type":"bearer"})", "missing field `access_token`"},
      {R"({"access_token":"a"})", ""},
      {R"({"access_token":"a","expires_in":-5})", ""},
      {R"({"access_token":"a","expires_in":3.5})",
       "invalid type: floating point `3.5`, expected i64"},
  };
  for (const auto& c : token) {
    EXPECT_EQ(value_read_error<OAuthTokenResponse>(c.input), c.error) << c.input;
  }
  auto t = from_text<OAuthTokenResponse>(R"({"access_token":"a","scope":"x"})");
  EXPECT_TRUE(t && !t->refresh_token && !t->id_token && !t->expires_in);

  auto device = from_value<xai::DeviceCodeResponse>(*json::parse(
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":600})"));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->interval, 5u);
  EXPECT_EQ(value_read_error<xai::DeviceCodeResponse>(
                R"({"device_code":"d","user_code":"u","verification_uri":"v"})"),
            "missing field `expires_in`");
  EXPECT_EQ(value_read_error<DiscoveryDocument>(R"({"issuer":"i","token_endpoint":"t","jwks_uri":"j"})"),
            "missing field `device_authorization_endpoint`");
}

TEST(SigninRecords, CodexStore) {
  EXPECT_EQ(value_read_error<CodexAccountData>(R"({"account_id":"a","refresh_token":"r"})"),
            "missing field `authenticated_at`");
  auto a =
      from_text<CodexAccountData>(R"({"account_id":"a","refresh_token":"r","authenticated_at":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->token_updated_at_ms, 0);
  EXPECT_TRUE(from_text<CodexAccountData>(R"(["a",null,null,"r",1,null])"));

  auto store = from_text<CodexOAuthStore>(
      R"({"accounts":{"a":{"account_id":"a","refresh_token":"r","authenticated_at":1}}})");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->default_account_id);
  store->version = kCodexOAuthStoreVersion;
  EXPECT_EQ(to_pretty(*store),
            "{\n  \"version\": 2,\n  \"accounts\": {\n    \"a\": {\n      \"account_id\": \"a\",\n"
            "      \"refresh_token\": \"r\",\n      \"authenticated_at\": 1,\n"
            "      \"token_updated_at_ms\": 0\n    }\n  }\n}");
}

TEST(SigninRecords, ClaudeOAuthEntry) {
  auto entry = claude_oauth_entry_from_credentials(*json::parse(
      R"({"claude.ai_oauth":{"accessToken":"t","expiresAt":"2025-01-01T00:00:00Z"}})"));
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->expires_at, json::Value("2025-01-01T00:00:00Z"));
  EXPECT_FALSE((*entry)->refresh_token);
  auto preferred = claude_oauth_entry_from_credentials(*json::parse(
      R"({"claudeAiOauth":{"accessToken":"a"},"claude.ai_oauth":{"accessToken":"b"}})"));
  EXPECT_EQ((*preferred)->access_token, "a");
  EXPECT_FALSE(*claude_oauth_entry_from_credentials(*json::parse("{}")));
  auto bad =
      claude_oauth_entry_from_credentials(*json::parse(R"({"claudeAiOauth":{"accessToken":1}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Failed to parse OAuth entry: invalid type: integer `1`, expected a string");
}

TEST(SigninRecords, AgyLoginStashShapes) {
  struct StashCase {
    const char* text;
    std::size_t logins;
    std::int64_t saved_at;
    const char* error;
  };
  const StashCase cases[] = {
      {R"({"version":1,"logins":{"b":{"raw":"x","saved_at":2},"a":{"raw":"y","saved_at":3}}})", 2,
       3, ""},
      {R"({"raw":"old","saved_at":42})", 1, 42, ""},
      {R"({"raw":"old","saved_at":1.5})", 1, 0, ""},
      {R"({"raw":"old","saved_at":18446744073709551615})", 1, 0, ""},
      {R"({"raw":5})", 0, 0, "missing `logins`"},
      {R"([])", 0, 0, "missing `logins`"},
      {R"({"logins":{"a":{"raw":"x"}}})", 0, 0, "missing field `saved_at`"},
  };
  for (const auto& c : cases) {
    auto s = agy::login_stash_from_text(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->logins.size(), c.logins);
    EXPECT_EQ(s->logins.begin()->second.saved_at, c.saved_at) << c.text;
  }
  auto old = agy::login_stash_from_text(R"({"raw":"old"})");
  EXPECT_EQ(old->logins.begin()->first, agy::kUnrecognizedLogin);
}

TEST(SigninRecords, AgyLoginStashFile) {
  tallowby::testing::TempDir dir;
  const auto path = dir.path() / agy::kLoginStashFileName;
  auto empty = agy::load_login_stash(path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, agy::LoginStash{});

  std::ofstream(path) << R"({"raw":"old","saved_at":7})";
  auto old = agy::load_login_stash(path);
  ASSERT_TRUE(old);
  ASSERT_TRUE(agy::save_login_stash(path, *old));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = agy::load_login_stash(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version, 1u);
  EXPECT_EQ(again->logins.at("unrecognized").raw, "old");

  std::ofstream(path, std::ios::trunc) << "{ broken";
  auto broken = agy::load_login_stash(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().key, "agy.account.login_stash_unreadable");
  EXPECT_NE(broken.error().en.find(path.string()), std::string::npos);
}

}  // namespace
}  // namespace tallowby::models
