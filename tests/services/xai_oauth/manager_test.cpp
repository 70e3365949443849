// The xAI account manager over a temporary home with its sign-in origin at a loopback mock: the
// store file and default rules, discovery checks, the refresh grant's answers, tokens served
// once at a time, and the Grok CLI's auth.json kept in step with rotated tokens.

#include "services/accounts/xai_oauth/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "services/xai_oauth/xai_oauth_fixture.hpp"

namespace tallowby::services::accounts::xai_oauth {
namespace {

using tallowby::testing::http_answer;
using testing::access_for;
using testing::token_reply;
using testing::XaiOAuthTest;
using Kind = XaiOAuthError::Kind;

TEST_F(XaiOAuthTest, TheStoreReadsAndWritesItsForm) {
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t accounts;
    bool usable;
  };
  const Case cases[] = {
      {"no version, no requires_reauth",
       R"({"accounts":{"b":{"account_id":"b","refresh_token":"r","authenticated_at":5}}})", 1,
       true},
      {"version 9, re-auth",
       R"({"version":9,"accounts":{"b":{"account_id":"b","refresh_token":"r","authenticated_at":5,"requires_reauth":true}}})",
       1, false},
      {"no authenticated_at", R"({"accounts":{"b":{"account_id":"b","refresh_token":"r"}}})", 0,
       false},
      {"a key twice",
       R"({"accounts":{"b":{"account_id":"b","account_id":"b","refresh_token":"r","authenticated_at":5}}})",
       0, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(app_dir());
    write(store_file(), c.text);
    auto m = make();
    const auto accounts = run(m->accounts_snapshot());
    EXPECT_EQ(accounts.size(), c.accounts) << c.name;
    EXPECT_EQ(xai_account_is_usable(accounts, "b"), c.usable) << c.name;
  }
  // Written back as version 1, without a login that is absent, 0600.
  std::filesystem::remove_all(app_dir());
  write(store_file(), cases[0].text);
  auto m = make();
  ASSERT_TRUE(run(m->save_xai_oauth_store(run(m->accounts_snapshot()), std::nullopt)));
  EXPECT_EQ(read(store_file()),
            "{\n  \"version\": 1,\n  \"accounts\": {\n    \"b\": {\n      \"account_id\": \"b\",\n"
            "      \"refresh_token\": \"r\",\n      \"authenticated_at\": 5,\n"
            "      \"requires_reauth\": false\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(XaiOAuthTest, TheDefaultIsTheStoredUsableOneElseTheNewest) {
  struct Case {
    std::string_view name;
    std::vector<XaiAccountData> accounts;
    std::optional<std::string> stored;
    std::optional<std::string> effective;
  };
  const Case cases[] = {
      {"ties go to the smaller id",
       {account("b", "r", 7), account("a", "r", 7)},
       std::nullopt,
       "a"},
      {"newest wins", {account("a", "r", 7), account("b", "r", 8)}, std::nullopt, "b"},
      {"stale default", {account("a", "r", 7)}, "gone", "a"},
      {"re-auth default", {account("a", "r", 9, true), account("b", "r", 1)}, "a", "b"},
      {"usable default kept", {account("a", "r", 1), account("b", "r", 9)}, "a", "a"},
      {"nothing usable", {account("a", "r", 1, true)}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(app_dir());
    write_store(c.accounts, c.stored);
    auto m = make();
    EXPECT_EQ(run(m->effective_default_xai_account_id()), c.effective) << c.name;
    EXPECT_EQ(run(m->stored_default()), c.stored) << c.name;
  }
}

TEST_F(XaiOAuthTest, StoringALoginReplacesTheAccountAndHonoursCancelledSignIns) {
  write_store({account("a", "old", 1, true)});
  auto m = make();
  auto view = run(m->store_xai_login("a", std::string("me"), "new", std::nullopt, std::nullopt));
  ASSERT_TRUE(view) << view.error().display();
  const auto stored = read_store().accounts.at("a");
  EXPECT_EQ(stored.refresh_token, "new");
  EXPECT_EQ(stored.login, "me");
  EXPECT_FALSE(stored.requires_reauth);
  EXPECT_GT(stored.authenticated_at, 1);
  EXPECT_EQ(read_store().default_account_id, "a");

  auto cancelled = run(m->store_xai_login("b", std::nullopt, "r", std::nullopt, std::string("dc")));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "OAuth Token 获取失败: 登录已取消，请重新启动登录");
  EXPECT_FALSE(read_store().accounts.contains("b"));
  run(m->add_pending_login("dc"));
  ASSERT_TRUE(run(m->store_xai_login("b", std::nullopt, "r", std::nullopt, std::string("dc"))));
  EXPECT_FALSE(run(m->has_pending_login("dc")));
}

TEST_F(XaiOAuthTest, EndpointsMustSitOnTheSignInOrigin) {
  struct Case {
    std::string url;
    std::optional<std::string> error;
  };
  const std::string bad = "解析错误: xAI discovery 返回了不受信任的认证端点";
  const Case cases[] = {
      {"https://auth.x.ai/oauth2/token?x=1", std::nullopt},
      {"https://auth.x.ai:443/oauth2/token", std::nullopt},
      {"https://AUTH.x.ai/t", std::nullopt},
      {"https://auth.x.ai:8443/t", bad},
      {"http://auth.x.ai/t", bad},
      {"https://user@auth.x.ai/t", bad},
      {"https://u:p@auth.x.ai/t", bad},
      {"https://evil.example/t", bad},
      {"https://auth.x.ai.evil.example/t", bad},
      {"not a url", "解析错误: xAI 认证端点 URL 无效"},
  };
  for (const auto& c : cases) {
    auto r = check_xai_endpoint_host(c.url, "https://auth.x.ai");
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().display()), c.error) << c.url;
  }
}

TEST_F(XaiOAuthTest, DiscoveryAcceptsOnlyTheSignInIssuer) {
  struct Case {
    std::string issuer;
    bool ok;
  };
  const Case cases[] = {{signin_.origin() + "/", true},
                        {signin_.origin(), true},
                        {signin_.origin() + "/tenant", false},
                        {"https://auth.x.ai", false}};
  for (const auto& c : cases) {
    serve_discovery(c.issuer);
    auto m = make();
    auto r = run(m->fetch_xai_discovery());
    EXPECT_EQ(r.has_value(), c.ok) << c.issuer;
    if (!c.ok) {
      EXPECT_EQ(r.error().display(), "解析错误: xAI discovery issuer 不匹配") << c.issuer;
    } else {
      EXPECT_EQ(r->token_endpoint, signin_.origin() + token_path());
    }
  }
  // Fetched once per manager.
  serve_discovery();
  auto m = make();
  const auto before = signin_.seen().size();
  ASSERT_TRUE(run(m->fetch_xai_discovery()));
  ASSERT_TRUE(run(m->fetch_xai_discovery()));
  EXPECT_EQ(signin_.seen().size(), before + 1);
}

TEST_F(XaiOAuthTest, RefreshAnswersMapOntoTheirErrors) {
  auto padded = [](std::size_t total) {
    const std::string head = R"({"access_token":"at","pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::string name;
    std::string raw;
    std::optional<std::string> error;  // none: success
  };
  const std::string invalid = "Refresh Token 失效或已过期，请重新登录 xAI";
  const Case cases[] = {
      {"401", http_answer(401, "Unauthorized", "not json"), invalid},
      {"403", http_answer(403, "Forbidden", "{}"), invalid},
      {"400 not JSON", http_answer(400, "Bad Request", "<html>"), invalid},
      {"200 invalid_grant", http_answer(200, "OK", R"({"error":"invalid_grant"})"), invalid},
      {"400 invalid_token", http_answer(400, "Bad Request", R"({"error":"invalid_token"})"),
       invalid},
      {"200 other code", http_answer(200, "OK", R"({"error":"slow down!"})"),
       "OAuth Token 获取失败: HTTP 200 (slowdown)"},
      {"500 not JSON", http_answer(500, "Internal Server Error", "oops"),
       "解析错误: OAuth 响应不是有效 JSON"},
      {"502 without code", http_answer(502, "Bad Gateway", "{}"), "OAuth Token 获取失败: HTTP 502"},
      {"302 is not followed",
       http_answer(302, "Found", "{}",
                   "Location: /elsewhere\r\nContent-Type: application/json\r\n"),
       "OAuth Token 获取失败: HTTP 302"},
      {"blank access_token", http_answer(200, "OK", R"({"access_token":"  "})"),
       "OAuth Token 获取失败: 成功响应缺少 access_token"},
      {"no access_token", http_answer(200, "OK", R"({"refresh_token":"r"})"),
       "解析错误: OAuth Token 响应字段无效"},
      {"65536 bytes", http_answer(200, "OK", padded(65'536)), std::nullopt},
      {"65537 bytes", http_answer(200, "OK", padded(65'537)), "解析错误: OAuth 响应超过大小限制"},
  };
  for (const auto& c : cases) {
    signin_.route(token_path(), c.raw);
    auto m = make();
    auto r = run(m->refresh_xai_access_token("rt"));
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().display()), c.error) << c.name;
  }
  for (const auto& s : signin_.seen()) {
    EXPECT_NE(s.path, "/elsewhere");
  }
  // The grant's form and headers.
  const auto last = grants().back();
  EXPECT_EQ(last.body,
            "grant_type=refresh_token&client_id=a6c71338-456e-31ac-789b-9f201352c042&refresh_token="
            "rt&scope=openid+profile+email+offline_access+grok-cli%3Aaccess+api%3Aaccess");
  EXPECT_NE(last.head.find("tallowby-xai-oauth"), std::string::npos);
}

TEST_F(XaiOAuthTest, ExpiryArithmeticSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> expires_in;
    std::int64_t now;
    std::int64_t expected;
  };
  const Case cases[] = {{0, 1000, 2000},    {-5, 1000, 2000}, {std::nullopt, 0, 3'600'000},
                        {120, 10, 120'010}, {kMax, 1, kMax},  {kMax / 1000, 5000, kMax}};
  for (const auto& c : cases) {
    EXPECT_EQ(token_expiry_from_expires_in(c.expires_in, c.now), c.expected)
        << c.expires_in.value_or(-999);
  }
}

TEST_F(XaiOAuthTest, ACachedTokenServesWhileAMinuteIsLeft) {
  std::int64_t now = 1'000'000;
  clock_ = [&now] { return now; };
  write_store({account("a", "rt")});
  signin_.route(token_path(), token_reply("fresh", std::nullopt));
  auto m = make();
  ASSERT_TRUE(run(m->store_xai_login("a", std::nullopt, "rt",
                                     CachedXaiToken{"cached", now + 60'000}, std::nullopt)));
  EXPECT_EQ(*run(m->get_valid_xai_access_token("a")), "cached");
  EXPECT_TRUE(grants().empty());
  now += 1;
  EXPECT_EQ(*run(m->get_valid_xai_access_token("a")), "fresh");
  EXPECT_EQ(grants().size(), 1u);
}

TEST_F(XaiOAuthTest, TwoCallsForAnExpiredTokenCauseOneRefresh) {
  write_store({account("a", "rt-old")});
  signin_.route(token_path(), token_reply("at-new", std::string("rt-new")),
                std::chrono::milliseconds(200));
  auto m = make();
  auto both = [&]() -> awaitable<std::pair<XaiResult<std::string>, XaiResult<std::string>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [x, y] =
        co_await (m->get_valid_xai_access_token("a") && m->get_valid_xai_access_token("a"));
    co_return std::pair{std::move(x), std::move(y)};
  };
  auto [x, y] = run(both());
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x, "at-new");
  EXPECT_EQ(*y, "at-new");
  EXPECT_EQ(grants().size(), 1u);
  EXPECT_EQ(read_store().accounts.at("a").refresh_token, "rt-new");
}

TEST_F(XaiOAuthTest, ARejectedTokenMarksTheAccountAndMovesTheDefault) {
  write_store({account("a", "rt-a", 9), account("b", "rt-b", 1)}, "a");
  signin_.route(token_path(), http_answer(401, "Unauthorized", "{}"));
  auto m = make();
  auto r = run(m->get_valid_xai_access_token("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "账号需要重新登录: a");
  EXPECT_TRUE(read_store().accounts.at("a").requires_reauth);
  EXPECT_EQ(read_store().default_account_id, "b");
  // Marked: no further grant until a new login.
  EXPECT_EQ(run(m->get_valid_xai_access_token("a")).error().kind, Kind::ReauthRequired);
  EXPECT_EQ(grants().size(), 1u);
  EXPECT_EQ(run(m->get_valid_xai_access_token("zz")).error().display(), "账号不存在: zz");
  // A network failure marks nothing.
  signin_.route(token_path(), http_answer(503, "Service Unavailable", "{}"));
  EXPECT_EQ(run(m->get_valid_xai_access_token("b")).error().kind, Kind::TokenFetchFailed);
  EXPECT_FALSE(read_store().accounts.at("b").requires_reauth);
}

TEST_F(XaiOAuthTest, ARotatedTokenReachesTheGrokCliWhileItHoldsTheOldOne) {
  write_store({account("u1", "rt-old")});
  write_cli_login("u1", "rt-old");
  signin_.route(token_path(), token_reply(access_for("u1"), std::string("rt-new")));
  auto m = make();
  ASSERT_TRUE(run(m->get_valid_xai_access_token("u1")));
  const json::Value entry = cli_entry();
  EXPECT_EQ(entry["refresh_token"], "rt-new");
  EXPECT_EQ(entry["key"], access_for("u1"));
  EXPECT_EQ(entry["user_id"], "u1");
  EXPECT_EQ((*json::parse(read(grok_auth())))["other"]["keep"], true);
  struct stat st {};
  ASSERT_EQ(::stat(grok_auth().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(read_store().accounts.at("u1").refresh_token, "rt-new");
}

TEST_F(XaiOAuthTest, TheGrokCliIsLeftAloneWhenItsLoginChanged) {
  struct Case {
    std::string name;
    std::string user;
    std::string refresh;
  };
  const Case cases[] = {{"refreshed on its own", "u1", "rt-cli"},
                        {"another account", "u2", "rt-old"},
                        {"user id in other case", "U1", "rt-old"}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(app_dir());
    write_store({account("u1", "rt-old")});
    write_cli_login(c.user, c.refresh);
    const std::string before = read(grok_auth());
    signin_.route(token_path(), token_reply(access_for("u1"), std::string("rt-new")));
    signin_.answer_token("rt-cli", http_answer(401, "Unauthorized", "{}"));
    auto m = make();
    ASSERT_TRUE(run(m->get_valid_xai_access_token("u1"))) << c.name;
    EXPECT_EQ(read(grok_auth()), before) << c.name;
  }
  // Nothing to write into a missing file.
  std::filesystem::remove(grok_auth());
  auto entry = xai_account_from_tokens(account("u1", "rt-new"), "at", std::nullopt, 0);
  EXPECT_EQ(
      sync_grok_cli_login(grok_auth(), {signin_.origin(), std::string(kClientId)}, "rt-old", entry)
          .kind,
      GrokSyncOutcome::Kind::NotApplicable);
  EXPECT_FALSE(std::filesystem::exists(grok_auth()));
}

TEST_F(XaiOAuthTest, ALoginTheCliWritesBeforeTheReplaceIsKept) {
  write_cli_login("u1", "rt-old");
  const std::string read_first = read(grok_auth());
  write_cli_login("u1", "rt-cli-newer");  // the CLI refreshed meanwhile
  const std::string cli_now = read(grok_auth());
  auto outcome = write_grok_auth_if_unchanged(grok_auth(), read_first, "{}");
  EXPECT_EQ(outcome.kind, GrokSyncOutcome::Kind::NotApplicable);
  EXPECT_EQ(read(grok_auth()), cli_now);
  EXPECT_EQ(write_grok_auth_if_unchanged(grok_auth(), cli_now, "{}").kind,
            GrokSyncOutcome::Kind::Written);
  EXPECT_EQ(read(grok_auth()), "{}");
}

TEST_F(XaiOAuthTest, ARejectedTokenIsReplacedByTheCliTokenOfTheSameAccount) {
  write_store({account("u1", "rt-dead")});
  write_cli_login("u1", "rt-cli");
  signin_.answer_token("rt-dead", http_answer(400, "Bad Request", R"({"error":"invalid_grant"})"));
  signin_.answer_token("rt-cli", token_reply(access_for("u1"), std::nullopt));
  auto m = make();
  auto r = run(m->get_valid_xai_access_token("u1"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, access_for("u1"));
  const auto stored = read_store().accounts.at("u1");
  EXPECT_EQ(stored.refresh_token, "rt-cli");
  EXPECT_FALSE(stored.requires_reauth);
  EXPECT_EQ(grants().size(), 2u);
}

TEST_F(XaiOAuthTest, ACliTokenOfAnotherSubjectIsNotTakenOver) {
  write_store({account("u1", "rt-dead")});
  write_cli_login("u1", "rt-cli");
  signin_.answer_token("rt-dead", http_answer(401, "Unauthorized", "{}"));
  signin_.answer_token("rt-cli", token_reply(access_for("someone-else"), std::string("rt-x")));
  auto m = make();
  auto r = run(m->get_valid_xai_access_token("u1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::ReauthRequired);
  const auto stored = read_store().accounts.at("u1");
  EXPECT_EQ(stored.refresh_token, "rt-dead");
  EXPECT_TRUE(stored.requires_reauth);
}

TEST_F(XaiOAuthTest, TheLoginEntryTakesTheTokenClaims) {
  auto a = account("u1", "rt");
  a.login.reset();
  const std::string token = testing::jwt(
      {{"sub", "u1"}, {"email", "c@x.ai"}, {"exp", 2000}, {"team_id", "t"}, {"principal_id", "p"}});
  auto e = xai_account_from_tokens(a, token, 5, 0);
  EXPECT_EQ(e.email, "c@x.ai");
  EXPECT_EQ(e.team_id, "t");
  EXPECT_EQ(e.principal_id, "p");
  EXPECT_EQ(e.expires_at_ms, 2'000'000);
  EXPECT_EQ(e.refresh_token, "rt");
  auto plain = xai_account_from_tokens(account("u1", "rt"), "opaque", 5, 0);
  EXPECT_EQ(plain.email, "u1@example.com");
  EXPECT_EQ(plain.expires_at_ms, 5);
  EXPECT_EQ(xai_account_from_tokens(a, "opaque", std::nullopt, 10).expires_at_ms, 3'600'010);
}

}  // namespace
}  // namespace tallowby::services::accounts::xai_oauth
