#include "tools/codex/auth.hpp"

#include <gtest/gtest.h>

#include "core/scoped_temp_home.hpp"
#include "models/base64_text.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/login_support.hpp"
#include "tools/codex/support.hpp"

namespace tallowby::tools::codex {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::TempDir;
using testing::fixture_json;
using testing::put;

std::string jwt(std::string_view header, std::string_view payload) {
  return testing::b64url_text(header) + "." + testing::b64url_text(payload) + ".sig";
}

TEST(CodexAuthValues, ApiKeyAndChatGptBuild) {
  EXPECT_EQ(get_openai_api_key_from_auth(json::Value{{"OPENAI_API_KEY", "   "}}), std::nullopt);
  EXPECT_EQ(get_openai_api_key_from_auth(json::Value{{"OPENAI_API_KEY", " sk-1 "}}), "sk-1");
  EXPECT_EQ(get_openai_api_key_from_auth(json::Value::array()), std::nullopt);

  EXPECT_EQ(json::dump_compact(build_codex_chatgpt_auth_json("ws", "at", std::nullopt, "rt", "t")),
            R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"access_token":"at",)"
            R"("refresh_token":"rt","account_id":"ws"},"last_refresh":"t"})");
  EXPECT_EQ(json::dump_compact(build_codex_chatgpt_auth_json("ws", "at", "id", "rt", "t")),
            R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"id",)"
            R"("access_token":"at","refresh_token":"rt","account_id":"ws"},"last_refresh":"t"})");
}

TEST(CodexAuthValues, IdentityFromIdToken) {
  const std::string header = R"({"alg":"RS256"})";
  struct Case {
    std::string token;
    std::optional<std::string> identity;
  } cases[] = {
      {jwt(header, R"({"sub":"  user-1 "})"), "sub:user-1"},
      {testing::b64url_text(header) + "." + testing::b64url_text(R"({"sub":"u"})"), std::nullopt},
      {jwt(header, R"({"sub":"u"})") + ".extra", std::nullopt},
      {jwt(R"({"typ":"JWT"})", R"({"sub":"u"})"), std::nullopt},
      {jwt(header, R"({"sub":"  "})"), std::nullopt},
      {jwt(header, "not json"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_identity_from_id_token(c.token), c.identity) << c.token;
  }
  EXPECT_EQ(codex_auth_identity(fixture_json("auth_chatgpt.json")), "sub:auth0|user-42");
}

TEST(CodexAuthValues, PureChatGptLoginAccountId) {
  json::Value login = fixture_json("auth_chatgpt.json");
  EXPECT_EQ(codex_auth_account_id(login), "ws-789");
  struct Case {
    const char* what;
    std::function<void(json::Value&)> edit;
    bool has_id;
  } cases[] = {
      {"placeholder key", [](json::Value& v) { v["OPENAI_API_KEY"] = "PROXY_MANAGED"; }, true},
      {"key absent", [](json::Value& v) { v.erase("OPENAI_API_KEY"); }, true},
      {"real key", [](json::Value& v) { v["OPENAI_API_KEY"] = "sk-real"; }, false},
      {"other credential", [](json::Value& v) { v["personal_access_token"] = "pat"; }, false},
      {"other mode", [](json::Value& v) { v["auth_mode"] = "apikey"; }, false},
      {"blank access", [](json::Value& v) { v["tokens"]["access_token"] = " "; }, false},
  };
  for (const auto& c : cases) {
    json::Value v = login;
    c.edit(v);
    EXPECT_EQ(codex_auth_account_id(v).has_value(), c.has_id) << c.what;
  }
}

TEST(CodexAuthValues, HasCredentials) {
  struct Case {
    const char* text;
    bool has;
  } cases[] = {
      {R"({"bedrock_api_key":false})", true}, {R"({"tokens":{"refresh_token":"rt"}})", true},
      {R"({"OPENAI_API_KEY":"sk"})", false},  {R"({"tokens":{"id_token":"  "}})", false},
      {R"({"agent_identity":{}})", false},    {R"([])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_auth_has_credentials(*json::parse(c.text)), c.has) << c.text;
  }
}

class ManagedMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = {dir_.path() / "codex", dir_.path() / "app"};
    put(codex_auth_path(files_.codex_dir), testing::fixture("auth_chatgpt.json"));
  }
  void marker(std::string_view text) { put(codex_marker_path(files_.app_dir), text); }
  json::Value live() { return fixture_json("auth_chatgpt.json"); }
  bool managed(std::string_view account) {
    return check_live_auth_managed_for_account(files_, live(), account);
  }

  TempDir dir_;
  LiveAuthFiles files_;
};

constexpr const char* kGoodMarker =
    R"({"version":3,"account_id":"acct-1","chatgpt_account_id":"ws-789","user_identity":"sub:auth0|user-42"})";

TEST_F(ManagedMarkerTest, OwnershipNeedsEveryField) {
  struct Case {
    const char* marker;
    const char* account;
    bool managed;
  } cases[] = {
      {kGoodMarker, "acct-1", true},
      {kGoodMarker, " acct-1 ", true},
      {kGoodMarker, "acct-2", false},
      {kGoodMarker, "   ", false},
      {R"({"version":2,"account_id":"acct-1","chatgpt_account_id":"ws-789","user_identity":"sub:auth0|user-42"})",
       "acct-1", false},
      {R"({"version":3,"account_id":"acct-1","chatgpt_account_id":"ws-789"})", "acct-1", false},
      {R"({"version":3,"account_id":"acct-1","chatgpt_account_id":"ws-other","user_identity":"sub:auth0|user-42"})",
       "acct-1", false},
      {"{broken", "acct-1", false},
  };
  for (const auto& c : cases) {
    marker(c.marker);
    EXPECT_EQ(managed(c.account), c.managed) << c.marker << " / " << c.account;
  }
  fs::remove(codex_marker_path(files_.app_dir));
  EXPECT_FALSE(managed("acct-1"));
}

TEST_F(ManagedMarkerTest, TokenFieldsAndAccessTokenCheck) {
  marker(kGoodMarker);
  auto fields = read_live_auth_token_fields(files_, "acct-1");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->refresh_token, "rt-456");
  EXPECT_EQ(fields->last_refresh_ms, 1796119200123);
  auto tokens = read_managed_live_auth_tokens(files_, "acct-1", nullptr);
  ASSERT_TRUE(tokens && *tokens);
  EXPECT_EQ((*tokens)->chatgpt_account_id, "ws-789");
  EXPECT_EQ(live_auth_holds_access_token(files_, "acct-1", " at-123 "), true);
  EXPECT_EQ(live_auth_holds_access_token(files_, "acct-1", "other"), false);
  EXPECT_EQ(live_auth_holds_access_token(files_, "acct-2", "at-123"), false);

  json::Value v = live();
  v["last_refresh"] = "yesterday";
  put(codex_auth_path(files_.codex_dir), json::dump_pretty(v));
  fields = read_live_auth_token_fields(files_, "acct-1");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->last_refresh_ms, std::nullopt);
}

TEST_F(ManagedMarkerTest, ClearingRemovesOnlyWhatTheAccountOwns) {
  fs::path auth = codex_auth_path(files_.codex_dir);
  fs::path mark = codex_marker_path(files_.app_dir);

  marker(R"({"version":3,"account_id":"other"})");
  ASSERT_TRUE(clear_managed_live_auth_for_account(files_, "acct-1"));
  EXPECT_TRUE(fs::exists(auth));
  EXPECT_TRUE(fs::exists(mark));

  marker("{corrupt");
  ASSERT_TRUE(clear_managed_live_auth_for_account(files_, "acct-1"));
  EXPECT_TRUE(fs::exists(auth));
  EXPECT_FALSE(fs::exists(mark));

  marker(kGoodMarker);
  ASSERT_TRUE(clear_managed_live_auth_for_account(files_, "acct-1"));
  EXPECT_FALSE(fs::exists(auth));
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace tallowby::tools::codex
