#include "tools/codex/login.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/login_support.hpp"
#include "tools/codex/support.hpp"
#include "json_text.hpp"

namespace tallowby::tools::codex {
namespace {

using tallowby::testing::TempDir;
using testing::api_key_login;
using testing::chatgpt_login;
using testing::put;

TEST(CodexLoginKinds, UsableAndApiKeyOnly) {
  struct Case {
    const char* auth;
    bool usable;
    bool api_key_only;
  };
  const Case cases[] = {
      {R"({"auth_mode":"chatgpt","tokens":{"refresh_token":"r"}})", true, false},
      {R"({"auth_mode":"chatgpt","tokens":{"id_token":null,"access_token":null,
           "refresh_token":null}})",
       false, false},
      {R"({"auth_mode":"chatgptAuthTokens","tokens":{"access_token":"a"}})", true, false},
      {R"({"auth_mode":"apikey","OPENAI_API_KEY":" sk "})", true, true},
      {R"({"auth_mode":"apikey","OPENAI_API_KEY":"  "})", false, false},
      {R"({"auth_mode":"agentIdentity","agent_identity":{"a":1}})", true, false},
      {R"({"auth_mode":"personalAccessToken","personal_access_token":""})", false, false},
      {R"({"auth_mode":"other","OPENAI_API_KEY":"sk"})", false, true},
      {R"({"auth_mode":5,"OPENAI_API_KEY":"sk"})", false, true},
      // Without auth_mode: a bedrock key wins over filled tokens.
      {R"({"bedrock_api_key":"b","tokens":{"access_token":"a"}})", false, false},
      {R"({"bedrock_access_keys":{"k":1}})", false, false},
      {R"({"personal_access_token":"p","OPENAI_API_KEY":"sk"})", true, false},
      {R"({"OPENAI_API_KEY":"sk"})", true, true},
      {R"({"OPENAI_API_KEY":"sk","tokens":{"access_token":"a"}})", true, false},
      {R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"a"}})", true, false},
      {R"({})", false, false},
      {R"([])", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    EXPECT_EQ(codex_auth_is_usable_login(parse_json(c.auth)), c.usable);
    EXPECT_EQ(codex_auth_is_api_key_only(parse_json(c.auth)), c.api_key_only);
  }
}

TEST(CodexLoginKinds, LoginContent) {
  EXPECT_FALSE(auth_json_has_login_content(parse_json(R"({"auth_mode":"chatgpt","OPENAI_API_KEY":""})")));
  EXPECT_FALSE(auth_json_has_login_content(parse_json(R"({"OPENAI_API_KEY":null})")));
  EXPECT_TRUE(auth_json_has_login_content(parse_json(R"({"OPENAI_API_KEY":"sk"})")));
  EXPECT_TRUE(auth_json_has_login_content(parse_json(R"({"last_refresh":"x"})")));
}

TEST(CodexCredentialsStoreSetting, ReadsTheTopLevelKey) {
  using S = CodexCredentialsStore;
  const std::pair<const char*, S> cases[] = {
      {"this is [ not toml", S::File},
      {"", S::File},
      {"cli_auth_credentials_store = \"keyring\"", S::Keyring},
      {"cli_auth_credentials_store = \"Keyring\"", S::Unrecognized},
      {"cli_auth_credentials_store = 3", S::File},
      {"cli_auth_credentials_store = \"auto\"", S::Auto},
      {"cli_auth_credentials_store = \"ephemeral\"", S::Ephemeral},
      {"cli_auth_credentials_store = \"file\"", S::File},
      {"cli_auth_credentials_store = [", S::Unrecognized},
      {"[x]\ncli_auth_credentials_store = \"keyring\"", S::File},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(codex_cli_auth_credentials_store(text), want);
  }
}

TEST(CodexAccountFingerprint, DigestOfAccountAndIdentity) {
  TempDir dir;
  const auto codex = dir.path();
  EXPECT_EQ(codex_client_account_fingerprint(codex), std::nullopt);

  json::Value login = chatgpt_login("user-1", " ws-1");
  put(codex_auth_path(codex), json::dump_pretty(login));
  EXPECT_EQ(codex_client_account_fingerprint(codex),
            core::fs::sha256_hex(R"([" ws-1","sub:user-1"])"));

  login["tokens"].erase("id_token");
  put(codex_auth_path(codex), json::dump_pretty(login));
  EXPECT_EQ(codex_client_account_fingerprint(codex), core::fs::sha256_hex(R"([" ws-1",null])"));

  put(codex_config_path(codex), "cli_auth_credentials_store = \"keyring\"\n");
  EXPECT_EQ(codex_client_account_fingerprint(codex), std::nullopt);

  put(codex_config_path(codex), "");
  login["tokens"]["account_id"] = "   ";
  put(codex_auth_path(codex), json::dump_pretty(login));
  EXPECT_EQ(codex_client_account_fingerprint(codex), std::nullopt);
}

TEST(CodexManagedMarker, BuiltOnlyForAChatGptLoginWithIdentity) {
  auto marker = build_codex_managed_oauth_marker(chatgpt_login("u", "ws"), " acct ");
  ASSERT_TRUE(marker);
  ASSERT_TRUE(*marker);
  EXPECT_EQ(parse_json(**marker), parse_json(R"({"version":3,"account_id":"acct","chatgpt_account_id":"ws",
                               "user_identity":"sub:u"})"));
  EXPECT_EQ(*build_codex_managed_oauth_marker(chatgpt_login("u", "ws"), "  "), std::nullopt);
  EXPECT_EQ(*build_codex_managed_oauth_marker(api_key_login("sk"), "acct"), std::nullopt);
  json::Value no_id = chatgpt_login("u", "ws");
  no_id["tokens"].erase("id_token");
  EXPECT_FALSE(build_codex_managed_oauth_marker(no_id, "acct"));
}

TEST(CodexLiveAuthGuard, RefusesARemovedOrRefreshedLogin) {
  TempDir dir;
  LiveAuthFiles files{dir.path() / "codex", dir.path() / "app"};
  auto removed = ensure_codex_live_auth_unchanged(files, "acct", "rt");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().display().find("已在切换期间被移除"), std::string::npos);

  const json::Value login = chatgpt_login("u", "ws", std::nullopt, "rt-1");
  put(codex_auth_path(files.codex_dir), json::dump_pretty(login));
  // No marker: the live file is not the account's copy.
  EXPECT_FALSE(ensure_codex_live_auth_unchanged(files, "acct", "rt-1"));
  put(codex_marker_path(files.app_dir), **build_codex_managed_oauth_marker(login, "acct"));

  struct Case {
    std::optional<std::string> expected;
    bool ok;
  };
  const Case cases[] = {
      {"rt-1", true}, {" rt-1 ", true}, {"rt-0", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.value_or("<none>"));
    auto st = ensure_codex_live_auth_unchanged(files, "acct", c.expected);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_NE(st.error().display().find("已刷新"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tallowby::tools::codex
