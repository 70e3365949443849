// The sign-in centre's xAI kind over the xAI accounts manager, with the sign-in origin
// (discovery, device authorization, token endpoint) at a loopback mock and a test clock.

#include <gtest/gtest.h>

#include <atomic>

#include "commands/auth.hpp"
#include "commands/auth_kinds.hpp"
#include "services/xai_oauth/xai_oauth_fixture.hpp"

namespace tallowby::commands::auth {
namespace {

namespace xo = services::accounts::xai_oauth;
using tallowby::testing::http_answer;
using xo::testing::access_for;
using xo::testing::token_reply;

// An access token whose claims carry no subject.
std::string jwt_without_sub() {
  return services::accounts::codex_oauth::testing::jwt({{"email", "who@example.com"}});
}

std::string reply(int status, const json::Value& v) {
  return http_answer(status, "X", json::dump_compact(v));
}

class AuthXaiTest : public xo::testing::XaiOAuthTest {
 protected:
  AuthXaiTest() {
    clock_ = [this] { return now_.load(); };
    manager_ = make();
    deps_ = AuthDeps{.xai = [this] { return manager_; },
                     .xai_logins = [this] { return logins_; },
                     .refresh_tray = [this] { ++tray_; }};
  }
  void device_reply(const json::Value& v) { signin_.route("/oauth2/device", reply(200, v)); }
  Result<models::ManagedLoginStart> start() {
    return run(start_login(
        deps_, StartLoginArgs{.command = "auth_start_login", .auth_provider = "xai_oauth"}));
  }
  Result<std::optional<models::ManagedAuthAccount>> poll(std::string code) {
    return run(poll_for_account(deps_, "auth_poll_for_account", "xai_oauth", std::move(code), {}));
  }
  template <class T>
  static std::string error_of(const T& r) {
    return r ? std::string("<success>") : r.error().display();
  }
  int token_requests() const { return static_cast<int>(grants().size()); }
  std::uint64_t interval_of(const std::string& code) {
    std::lock_guard lock(logins_->mu);
    return logins_->logins.at(code).interval_secs;
  }

  std::atomic<std::int64_t> now_{1'700'000'000'000};
  std::shared_ptr<xo::XaiOAuthManager> manager_;
  std::shared_ptr<XaiDeviceLogins> logins_ = std::make_shared<XaiDeviceLogins>();
  std::atomic<int> tray_{0};
  AuthDeps deps_;
};

TEST(XaiDeviceReply, ClampsAndTheSixFieldReader) {
  const std::pair<std::uint64_t, std::uint64_t> intervals[] = {{0, 4},   {1, 4},   {5, 8},
                                                               {59, 62}, {60, 63}, {300, 63}};
  for (auto [in, out] : intervals) {
    EXPECT_EQ(detail::xai_poll_interval_secs(in), out) << in;
  }
  const std::pair<std::uint64_t, std::uint64_t> lifetimes[] = {
      {0, 1}, {600, 600}, {86'400, 86'400}, {100'000, 86'400}};
  for (auto [in, out] : lifetimes) {
    EXPECT_EQ(detail::xai_lifetime_secs(in), out) << in;
  }
  auto ok = detail::parse_device_code_response(*json::parse(
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":600})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->interval, 5u);
  auto bad = detail::parse_device_code_response(
      *json::parse(R"({"device_code":"d","user_code":"u","verification_uri":"v"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "解析错误: 设备授权响应字段无效");
}

TEST_F(AuthXaiTest, StartRegistersTheCodeWithClampedValues) {
  device_reply(
      {{"device_code", "old"}, {"user_code", "U"}, {"verification_uri", "v"}, {"expires_in", 0}});
  ASSERT_TRUE(start());
  now_ += 5'000;
  device_reply({{"device_code", "dc"},
                {"user_code", "U-2"},
                {"verification_uri", "https://x/device"},
                {"verification_uri_complete", "https://x/device?code=U-2"},
                {"expires_in", 100'000}});
  auto r = start();
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(models::to_compact(*r),
            R"({"provider":"xai_oauth","device_code":"dc","user_code":"U-2",)"
            R"("verification_uri":"https://x/device?code=U-2","expires_in":86400,"interval":8})");
  {
    std::lock_guard lock(logins_->mu);
    EXPECT_FALSE(logins_->logins.contains("old"));  // its deadline passed
    EXPECT_EQ(logins_->logins.at("dc").token_endpoint, signin_.origin() + "/oauth2/token");
  }
  const auto seen = signin_.seen();
  EXPECT_NE(seen.back().body.find("client_id=a6c71338-456e-31ac-789b-9f201352c042&scope=openid"),
            std::string::npos);

  signin_.route("/oauth2/device", reply(400, {{"error", "invalid_client"}}));
  EXPECT_EQ(error_of(start()), "OAuth Token 获取失败: HTTP 400 (invalid_client)");
  signin_.route("/oauth2/device", http_answer(200, "OK", std::string(70'000, ' ')));
  EXPECT_EQ(error_of(start()), "解析错误: OAuth 响应超过大小限制");
  device_reply({{"device_code", "x"}, {"user_code", "U"}, {"verification_uri", "v"}});
  EXPECT_EQ(error_of(start()), "解析错误: 设备授权响应字段无效");
}

TEST_F(AuthXaiTest, PollIsPacedAndEachAnswerDecides) {
  device_reply({{"device_code", "dc"},
                {"user_code", "U"},
                {"verification_uri", "v"},
                {"expires_in", 86'400},
                {"interval", 52}});
  ASSERT_TRUE(start());
  EXPECT_EQ(interval_of("dc"), 55u);
  const std::string token = "/oauth2/token";
  signin_.route(token, reply(200, {{"error", "authorization_pending"}}));
  ASSERT_TRUE(poll("dc"));
  EXPECT_EQ(token_requests(), 1);
  now_ += 1'000;  // too early: no request
  auto early = poll("dc");
  ASSERT_TRUE(early && !*early);
  EXPECT_EQ(token_requests(), 1);
  signin_.route(token, reply(400, {{"error", "slow_down"}}));
  for (std::uint64_t expected : {60u, 63u, 63u}) {
    now_ += 100'000;
    ASSERT_TRUE(poll("dc"));
    EXPECT_EQ(interval_of("dc"), expected);
  }
  now_ += 100'000;
  signin_.route(token, http_answer(400, "Bad Request", "{}"));
  EXPECT_EQ(error_of(poll("dc")), "OAuth Token 获取失败: HTTP 400");
  now_ += 100'000;
  signin_.route(token, token_reply("   ", "rt"));
  EXPECT_EQ(error_of(poll("dc")), "OAuth Token 获取失败: 成功响应缺少 access_token");
  now_ += 100'000;
  signin_.route(token, token_reply(access_for("u1"), std::nullopt));
  EXPECT_EQ(error_of(poll("dc")), "OAuth Token 获取失败: 成功响应缺少 refresh_token");
  now_ += 100'000;
  signin_.route(token, token_reply(jwt_without_sub(), "rt"));
  EXPECT_EQ(error_of(poll("dc")), "解析错误: xAI token 缺少稳定的 sub claim，未保存账号");
  now_ += 100'000;
  signin_.route(token, http_answer(200, "OK", std::string(70'000, ' ')));
  EXPECT_EQ(error_of(poll("dc")), "解析错误: OAuth 响应超过大小限制");
  // None of these ended the sign-in.
  now_ += 100'000;
  signin_.route(token, reply(400, {{"error", "access_denied"}}));
  EXPECT_EQ(error_of(poll("dc")), "用户拒绝授权");
  EXPECT_EQ(error_of(poll("dc")), "OAuth Token 获取失败: Device Code 不存在，请重新启动登录");
  EXPECT_EQ(tray_.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(store_file()));

  // A code past its lifetime ends without a request.
  device_reply(
      {{"device_code", "short"}, {"user_code", "U"}, {"verification_uri", "v"}, {"expires_in", 1}});
  ASSERT_TRUE(start());
  now_ += 1'000;
  const int before = token_requests();
  EXPECT_EQ(error_of(poll("short")), "Device Code 已过期");
  EXPECT_EQ(token_requests(), before);
  EXPECT_EQ(error_of(poll("short")), "OAuth Token 获取失败: Device Code 不存在，请重新启动登录");
}

TEST_F(AuthXaiTest, AGrantedSignInIsStoredListedChosenRemovedAndSignedOut) {
  write_store({account("old", "rt-old", 1'600'000'000, true)});
  manager_ = make();
  device_reply(
      {{"device_code", "dc"}, {"user_code", "U"}, {"verification_uri", "v"}, {"expires_in", 600}});
  ASSERT_TRUE(start());
  signin_.route("/oauth2/token", token_reply(access_for("u1"), "rt-1"));
  auto a = poll("dc");
  ASSERT_TRUE(a && *a) << error_of(a);
  EXPECT_EQ((*a)->id, "u1");
  EXPECT_TRUE((*a)->is_default);
  EXPECT_EQ(tray_.load(), 1);

  auto st = run(get_status(deps_, "auth_get_status", "xai_oauth"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->authenticated);
  ASSERT_EQ(st->accounts.size(), 2u);
  EXPECT_EQ(st->accounts[0].id, "u1");
  EXPECT_TRUE(st->accounts[1].requires_reauth);

  EXPECT_EQ(run(set_default_account(deps_, "c", "xai_oauth", "old")).error().display(),
            "账号需要重新登录: old");
  EXPECT_EQ(run(set_default_account(deps_, "c", "xai_oauth", "nope")).error().display(),
            "账号不存在: nope");
  EXPECT_EQ(run(remove_account(deps_, "c", "xai_oauth", "nope")).error().display(),
            "账号不存在: nope");
  ASSERT_TRUE(run(remove_account(deps_, "c", "xai_oauth", "u1")));
  st = run(get_status(deps_, "auth_get_status", "xai_oauth"));
  EXPECT_FALSE(st->authenticated);  // the one left needs a new sign-in
  EXPECT_EQ(st->default_account_id, std::nullopt);
  ASSERT_TRUE(run(logout(deps_, "c", "xai_oauth")));
  EXPECT_FALSE(std::filesystem::exists(store_file()));
  EXPECT_TRUE(run(manager_->accounts_snapshot()).empty());
}

}  // namespace
}  // namespace tallowby::commands::auth
