// The token endpoint's two grants over loopback, the reading of OAuth error bodies and the
// model-list shapes.

#include "services/accounts/codex_oauth/oauth.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "services/accounts/codex_oauth/models_fetch.hpp"
#include "services/codex_oauth/codex_oauth_fixture.hpp"

namespace tallowby::services::accounts::codex_oauth {
namespace {

using tallowby::testing::http_answer;
using Kind = CodexOAuthError::Kind;

TEST(OAuthErrorCode, BodiesGiveLowerCasedCodes) {
  struct Case {
    std::string_view body;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"error":"invalid_grant","error_description":"gone"})", "invalid_grant"},
      {R"({"error":{"code":"Refresh_Token_Reused"}})", "refresh_token_reused"},
      {R"({"code":"INVALID_GRANT"})", "invalid_grant"},
      {R"({"error":{"message":"x"},"code":"top"})", "top"},
      {R"({"error":5})", std::nullopt},
      {"", std::nullopt},
      {"<html>500</html>", std::nullopt},
      {R"(["error"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_error_code(c.body), c.code) << c.body;
  }
  EXPECT_TRUE(is_refresh_token_rejected(401, std::nullopt));
  EXPECT_TRUE(is_refresh_token_rejected(400, "refresh_token_invalidated"));
  EXPECT_FALSE(is_refresh_token_rejected(400, "invalid_request"));
  EXPECT_FALSE(is_refresh_token_rejected(500, std::nullopt));
}

TEST(OAuthErrorCode, DisplayTextsAndExpiry) {
  EXPECT_EQ(CodexOAuthError::of(Kind::RefreshTokenInvalid).display(), "Refresh Token 失效或已过期");
  EXPECT_EQ(CodexOAuthError::of(Kind::AccountNotFound, "a1").display(), "账号不存在: a1");
  EXPECT_EQ(CodexOAuthError::of(Kind::DuplicateAccount).display(), "codex_oauth_duplicate_account");
  EXPECT_EQ(static_cast<int>(Kind::Network), 6);
  EXPECT_EQ(static_cast<int>(Kind::Io), 8);
  EXPECT_EQ(codex_token_expiry(std::nullopt, 1000), 3'601'000);
  EXPECT_EQ(codex_token_expiry(0, 1000), 1000);
  EXPECT_TRUE(xai_token_expires_soon(100'000, 100'000 - 59'999));
  EXPECT_FALSE(xai_token_expires_soon(100'000, 100'000 - 60'000));
  EXPECT_EQ(oauth_error_string({{"error", "bad code; é"}}), "badcode");
  EXPECT_EQ(oauth_error_string({{"error", std::string(100, 'a')}})->size(), 64u);
  EXPECT_EQ(oauth_error_string({{"error", " ;"}}), std::nullopt);
}

class TokenGrantTest : public tallowby::testing::VendorTest {
 protected:
  TokenEndpoint endpoint() {
    auto client = client_;
    return {.client = [client] { return client; }, .auth_origin = mock_.origin()};
  }
  OAuthResult<models::OAuthTokenResponse> refresh(std::string token = "rt 1&x") {
    return run(refresh_codex_access_token(endpoint(), std::move(token)));
  }
};

TEST_F(TokenGrantTest, TheRefreshGrantSendsItsFormInOrder) {
  mock_.route("/oauth/token", http_answer(200, "OK", R"({"access_token":"at","extra":1})"));
  auto r = refresh();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->access_token, "at");
  EXPECT_EQ(r->expires_in, std::nullopt);
  const auto seen = mock_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("user-agent"), "tallowby-codex-oauth");
  EXPECT_EQ(seen[0].body,
            "grant_type=refresh_token&refresh_token=rt+1%26x&client_id=ksw_QTpisAAG91p3XwUnZv8wcxxx"
            "&scope=openid+profile+email");
}

TEST_F(TokenGrantTest, AnswersMapOntoTheErrors) {
  struct Case {
    std::string raw;
    Kind kind;
    std::string display;
    std::string warning;  // the rejection's log line, with the status and its reason phrase
  };
  const Case cases[] = {
      {http_answer(400, "Bad Request", R"({"error":"invalid_grant","error_description":"x"})"),
       Kind::RefreshTokenInvalid, "Refresh Token 失效或已过期",
       "[CodexOAuth] refresh token rejected: HTTP 400 Bad Request, code=invalid_grant"},
      {http_answer(401, "Unauthorized", ""), Kind::RefreshTokenInvalid,
       "Refresh Token 失效或已过期",
       "[CodexOAuth] refresh token rejected: HTTP 401 Unauthorized, code=none"},
      {http_answer(400, "Bad Request", R"({"error":{"code":"Refresh_Token_Reused"}})"),
       Kind::RefreshTokenInvalid, "Refresh Token 失效或已过期",
       "[CodexOAuth] refresh token rejected: HTTP 400 Bad Request, code=refresh_token_reused"},
      {http_answer(500, "Internal Server Error", "<html>down</html>", "Content-Type: text/html\r\n"),
       Kind::TokenFetchFailed,
       "OAuth Token 获取失败: Refresh 失败: 500 Internal Server Error - <html>down</html>", ""},
      {http_answer(200, "OK", R"({"expires_in":5})"), Kind::Parse, "", ""},
      {http_answer(200, "OK", R"({"access_token":"a","expires_in":3.5})"), Kind::Parse, "", ""},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> warnings;
    log::set_capture([&](log::Level level, std::string_view, std::string_view msg) {
      if (level == log::Level::Warn) {
        std::lock_guard lock(mu);
        warnings.emplace_back(msg);
      }
    });
    mock_.route("/oauth/token", c.raw);
    auto r = refresh();
    log::set_capture({});
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().kind, c.kind) << c.raw;
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.warning})
        << c.raw;
  }
}

TEST_F(TokenGrantTest, TheCodeExchangeHasNoRejectionRule) {
  mock_.route("/oauth/token", http_answer(400, "Bad Request", R"({"error":"invalid_grant"})"));
  auto r = run(exchange_codex_authorization_code(endpoint(), "c0de", "ver", "http://localhost:1455/auth/callback"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            R"(OAuth Token 获取失败: Token 交换失败: 400 Bad Request - {"error":"invalid_grant"})");
  EXPECT_EQ(mock_.seen().at(0).body,
            "grant_type=authorization_code&code=c0de&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2F"
            "auth%2Fcallback&client_id=ksw_QTpisAAG91p3XwUnZv8wcxxx&code_verifier=ver");
}

// A 307 would re-send the form with the refresh token to whatever host it names: it is an
// answer like any other non-2xx, and the second host receives nothing.
TEST_F(TokenGrantTest, ARedirectIsNotFollowedWithTheRefreshToken) {
  tallowby::testing::VendorMock elsewhere(rt_);
  elsewhere.route("/steal", testing::token_answer("at", "rt"));
  mock_.route("/oauth/token", http_answer(307, "Temporary Redirect", "",
                                          "Location: " + elsewhere.origin() + "/steal\r\n"));
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TokenFetchFailed);
  EXPECT_EQ(r.error().display(), "OAuth Token 获取失败: Refresh 失败: 307 Temporary Redirect - ");
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST(XaiClaims, KeyAndLoginOfATokenResponse) {
  using testing::b64;
  auto tokens = [](std::optional<std::string> id, std::string access) {
    models::OAuthTokenResponse r;
    r.access_token = std::move(access);
    r.id_token = std::move(id);
    return r;
  };
  const std::string id = "h." + b64(R"({"sub":" k1 ","email":" ","name":"N","exp":5})");
  auto who = xai_identity_from_tokens(tokens(id, "opaque"));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->key, "k1");
  EXPECT_EQ(who->login, std::nullopt);  // a blank e-mail hides the name
  const std::string access = "h." + b64(R"({"sub":"k2","preferred_username":" pu "})") + ".s.x";
  who = xai_identity_from_tokens(tokens("not-a-jwt", access));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->key, "k2");
  EXPECT_EQ(who->login, " pu ");
  EXPECT_FALSE(xai_identity_from_tokens(tokens(std::nullopt, "h." + b64(R"({"sub":"  "})"))));
  EXPECT_FALSE(decode_xai_token_claims("h." + b64(R"({"exp":1.5})")));
  EXPECT_FALSE(decode_xai_token_claims("h." + b64("{}") + "="));
}

TEST(CodexClaims, WorkspaceAndEmailOfATokenResponse) {
  using testing::b64;
  auto token = [](std::string_view payload) { return "h." + b64(payload) + ".s"; };
  const std::string nested =
      token(R"({"email":"a@x","https://api.openai.com/auth":{"chatgpt_account_id":"ws-n"}})");
  const std::string both = token(
      R"({"chatgpt_account_id":"ws-top","https://api.openai.com/auth":{"chatgpt_account_id":"ws-n"}})");
  const std::string no_workspace = token(R"({"email":"id@x"})");
  const std::string access = token(R"({"chatgpt_account_id":"ws-a","email":"acc@x"})");
  struct Case {
    const char* name;
    std::optional<std::string> id_token;
    std::string access_token;
    std::optional<std::string> workspace;
    std::optional<std::string> email;
  };
  const Case cases[] = {
      {"auth claim only", nested, "", "ws-n", "a@x"},
      {"top level wins", both, "", "ws-top", std::nullopt},
      {"access token fills the workspace only", no_workspace, access, "ws-a", "id@x"},
      {"access token alone", std::nullopt, access, "ws-a", "acc@x"},
      {"null top level falls to the claim",
       token(R"({"chatgpt_account_id":null,"https://api.openai.com/auth":{"chatgpt_account_id":""}})"),
       "", "", std::nullopt},
      {"two segments", "h." + b64(R"({"chatgpt_account_id":"w"})"), "", std::nullopt,
       std::nullopt},
      {"four segments", token(R"({"chatgpt_account_id":"w"})") + ".x", "", std::nullopt,
       std::nullopt},
      {"padded middle", "h." + b64(R"({"chatgpt_account_id":"w"})") + "=.s", "", std::nullopt,
       std::nullopt},
      {"repeated key", token(R"({"chatgpt_account_id":"w","chatgpt_account_id":"v"})"), "",
       std::nullopt, std::nullopt},
      {"not an object", token(R"(["w"])"), "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    models::OAuthTokenResponse r;
    r.id_token = c.id_token;
    r.access_token = c.access_token;
    const auto got = codex_identity_from_tokens(r);
    EXPECT_EQ(got.workspace, c.workspace) << c.name;
    EXPECT_EQ(got.email, c.email) << c.name;
  }
  const auto claims = decode_codex_token_claims(nested);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->openai_auth, models::OpenAiAuthClaim{"ws-n"});
  EXPECT_FALSE(claims->chatgpt_account_id);
  EXPECT_FALSE(decode_codex_token_claims("no-dots"));
}

TEST(CodexModels, ShapesAreReadSortedAndDeduplicated) {
  struct Case {
    std::string_view body;
    std::vector<FetchedModel> models;
  };
  const Case cases[] = {
      {R"({"models":[{"slug":"b","owned_by":"OpenAI"},{"id":" a "},"c",""]})",
       {{"a", "Codex"}, {"b", "OpenAI"}, {"c", "Codex"}}},
      {R"(["x",{"name":"x","vendor":"V"}])", {{"x", "Codex"}}},
      {R"({"models":{"k1":{"owner":"O"},"k2":5,"  ":{}}})", {{"k1", "O"}, {"k2", "Codex"}}},
      {R"({"data":[{"model":"m","provider":" "}],"items":[{"id":"ignored"}]})", {{"m", "Codex"}}},
      {R"({"other":[]})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_codex_models_response(json::parse(c.body).value()), c.models) << c.body;
  }
  EXPECT_EQ(truncate_error_body(std::string(512, 'e')), std::string(512, 'e'));
  const std::string wide = std::string(511, 'e') + "éé";
  EXPECT_EQ(truncate_error_body(wide), std::string(511, 'e') + "é...");
}

TEST_F(TokenGrantTest, TheModelListCarriesTheAccountAndStaysOnItsHost) {
  mock_.route("/backend-api/codex/models?client_version=0.169.0",
              http_answer(200, "OK", R"({"models":["m1"]})"));
  auto ok = run(fetch_codex_oauth_models(*client_, mock_.origin(), "at", "ws"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<FetchedModel>{{"m1", "Codex"}}));
  const auto seen = mock_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer at");
  EXPECT_EQ(seen[0].header("chatgpt-account-id"), "ws");
  EXPECT_EQ(seen[0].header("originator"), "codex_cli_rs");
  EXPECT_EQ(seen[0].header("version"), "0.169.0");

  tallowby::testing::VendorMock elsewhere(rt_);
  mock_.route("/backend-api/codex/models?client_version=0.169.0",
              http_answer(308, "Permanent Redirect", std::string(600, 'x'),
                          "Location: " + elsewhere.origin() + "/grab\r\n"));
  auto moved = run(fetch_codex_oauth_models(*client_, mock_.origin(), "at", "ws"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "HTTP 308 Permanent Redirect: " + std::string(512, 'x') + "...");
  EXPECT_TRUE(elsewhere.seen().empty());
  mock_.route("/backend-api/codex/models?client_version=0.169.0", http_answer(200, "OK", "{"));
  EXPECT_TRUE(run(fetch_codex_oauth_models(*client_, mock_.origin(), "at", "ws"))
                  .error()
                  .starts_with("Failed to parse response: "));
}

}  // namespace
}  // namespace tallowby::services::accounts::codex_oauth
