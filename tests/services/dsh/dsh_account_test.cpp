// The DeepSeek harness account against a loopback stand-in of the platform, with a test client
// in the browser's place: the sign-in start, the one-shot callback server, the poll and cancel,
// the status with its two concurrent requests, and the sign-out.
#include "services/accounts/dsh/dsh_account.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "services/subscription/vendor_mock.hpp"
#include "tools/dsh/credentials.hpp"

namespace tallowby::services::accounts::dsh {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::http_answer;
using tallowby::testing::VendorMock;

std::string envelope(std::string_view biz) {
  return http_answer(200, "OK", fmt::format(R"({{"code":0,"data":{{"biz_data":{}}}}})", biz));
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` as the browser would and reads the answer until the server closes.
std::string browse(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  if (fd < 0) {
    return "refused";
  }
  (void)::send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class DshAccountTest : public proxy::testing::RuntimeTest {
 protected:
  DshAccountTest() {
    env_.client = [c = client_] { return c; };
    env_.platform = mock_.origin();
    env_.dsh_home = [h = home_] { return h; };
    env_.language = [] { return std::string("zh-TW"); };
    mock_.route(
        "/auth-api/v0/dsh/auth_init",
        envelope(fmt::format(R"({{"authorize_url":"{}/dsh/authorize?a=1","authorize_id":"AZ",)"
                             R"("expires_in":120.7}})",
                             mock_.origin())));
    mock_.route("/auth-api/v0/dsh/auth_exchange", envelope(R"({"token":"GRANT-secret"})"));
    mock_.route("/auth-api/v0/dsh/auth_cancel", envelope("null"));
  }
  ~DshAccountTest() override {
    std::lock_guard lock(state_.mu);
    state_.pending.reset();
  }

  json::Value start() {
    auto started = run(dsh_account_login_start(env_, state_));
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    return started ? *started : json::Value();
  }
  // The loopback port of the pending sign-in, from the redirect URI it registered.
  std::uint16_t redirect_port() {
    for (const auto& r : mock_.seen()) {
      if (r.path == "/auth-api/v0/dsh/auth_init") {
        last_redirect_ = json::parse(r.body).value()["redirect_uri"].get<std::string>();
      }
    }
    const auto colon = last_redirect_.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(last_redirect_.substr(colon + 1)));
  }
  std::string callback(std::string_view query) {
    return fmt::format("GET /oauth/callback?{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", query);
  }
  std::string state_of(const json::Value& started) { return started["flowId"].get<std::string>(); }
  std::size_t count(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : mock_.seen()) {
      n += r.path == path ? 1 : 0;
    }
    return n;
  }
  Result<bool> poll_until_done(const std::string& flow) {
    Result<bool> last = false;
    tallowby::testing::eventually([&] {
      last = dsh_account_login_poll(state_, flow);
      return !last || *last;
    });
    return last;
  }

  tallowby::testing::TempDir dir_;
  fs::path home_ = dir_.path() / ".dsh";
  VendorMock mock_{rt_};
  std::shared_ptr<proxy::HttpClient> client_ = std::make_shared<proxy::HttpClient>(rt_);
  DshAccountEnv env_;
  DshLoginState state_;
  std::string last_redirect_;
};

TEST_F(DshAccountTest, StartRegistersAPkceAuthorizationAndChecksTheReply) {
  const json::Value started = start();
  EXPECT_EQ(started["expiresIn"], 120);
  EXPECT_EQ(started["authUrl"], mock_.origin() + "/dsh/authorize?a=1");
  const json::Value body = json::parse(mock_.seen().back().body).value();
  EXPECT_EQ(body["code_challenge_method"], "S256");
  EXPECT_EQ(body["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(body["state"], started["flowId"]);
  EXPECT_EQ(body["locale"], "zh_CN");
  EXPECT_EQ(mock_.seen().back().header("x-client-platform"), "web");

  const std::pair<std::string, std::string> cases[] = {
      {fmt::format(
           R"({{"authorize_url":"https://elsewhere.test/dsh/authorize","authorize_id":"A"}})"),
       "dsh.account.error_authorize_page"},
      {fmt::format(R"({{"authorize_url":"{}/dsh/authorize/","authorize_id":"A"}})", mock_.origin()),
       "dsh.account.error_authorize_page"},
      {fmt::format(R"({{"authorize_url":"{}/dsh/authorize#f","authorize_id":"A"}})",
                   mock_.origin()),
       "dsh.account.error_authorize_page"},
      {fmt::format(R"({{"authorize_url":"{}/dsh/authorize","authorize_id":""}})", mock_.origin()),
       "dsh.account.error_authorize_id"},
  };
  for (const auto& [biz, key] : cases) {
    mock_.route("/auth-api/v0/dsh/auth_init", envelope(biz));
    auto refused = run(dsh_account_login_start(env_, state_));
    ASSERT_FALSE(refused) << biz;
    EXPECT_EQ(refused.error().key, key) << biz;
  }
  // The earlier sign-in survived the failed starts.
  EXPECT_EQ(dsh_account_login_poll(state_, state_of(started)), false);

  const std::pair<std::string, int> lifetimes[] = {{"900", 600}, {"0", 600}, {"\"abc\"", 600}};
  for (const auto& [value, seconds] : lifetimes) {
    mock_.route("/auth-api/v0/dsh/auth_init",
                envelope(fmt::format(R"({{"authorize_url":"{}/dsh/authorize","authorize_id":"A",)"
                                     R"("expires_in":{}}})",
                                     mock_.origin(), value)));
    EXPECT_EQ(start()["expiresIn"], seconds) << value;
  }
}

TEST_F(DshAccountTest, StrayRequestsKeepTheServerWaitingAndTheCallbackCompletes) {
  mock_.route(
      "/auth-api/v0/dsh/auth_exchange",
      envelope(fmt::format(R"({{"token":"GRANT-secret","authorized_url":"{}/dsh/authorized?x=1"}})",
                           mock_.origin())));
  const json::Value started = start();
  const std::string state = state_of(started);
  const auto port = redirect_port();
  EXPECT_EQ(status_line(browse(port, "GET /favicon.ico HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(browse(
                port, fmt::format("POST /oauth/callback?code=c&state={} HTTP/1.1\r\n\r\n", state))),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(browse(
                port, fmt::format("GET /oauth/callback/?code=c&state={} HTTP/1.1\r\n\r\n", state))),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(browse(port, callback(fmt::format("code=c&state={0}&state={0}", state)))),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(browse(port, callback(fmt::format("code=&state={}", state)))),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(browse(port, callback("code=c&state=wrong"))), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(dsh_account_login_poll(state_, state), false);

  const std::string answer = browse(port, callback(fmt::format("code=the%20code&state={}", state)));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 302 Found");
  EXPECT_NE(answer.find(fmt::format("Location: {}/dsh/authorized?x=1&login_source=web\r\n",
                                    mock_.origin())),
            std::string::npos);
  EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(poll_until_done(state), true);
  EXPECT_EQ(dsh_account_login_poll(state_, state).error().key, "dsh.account.error_flow_ended");

  const json::Value exchange = json::parse(mock_.seen().back().body).value();
  EXPECT_EQ(exchange["code"], "the code");
  EXPECT_EQ(exchange["redirect_uri"], last_redirect_);
  EXPECT_TRUE(exchange["device_model"].get<std::string>().starts_with("linux-"));
  EXPECT_TRUE(exchange["os_version"].get<std::string>().starts_with("linux "));
  auto login = tools::dsh::read_dsh_account_login(home_);
  ASSERT_TRUE(login && *login);
  EXPECT_EQ((*login)->token, "GRANT-secret");
  EXPECT_EQ((*login)->issuer, mock_.origin());
  EXPECT_EQ(exchange["device_id"], *tools::dsh::get_or_create_dsh_device_id(home_));
}

TEST_F(DshAccountTest, ExchangeFailuresAnswerTheNotCompletedPageAndEndTheSignIn) {
  const std::pair<std::string, std::string> cases[] = {
      {http_answer(200, "OK", R"({"code":40003})"), "平台拒绝了该账号令牌"},
      {http_answer(200, "OK", R"({"code":5})"), "unexpected response code 5"},
      {http_answer(200, "OK", R"({"code":"0"})"), "unexpected response code none"},
      {envelope(R"({"token":"has space"})"), "平台没有返回令牌"},
  };
  for (const auto& [reply, text] : cases) {
    mock_.route("/auth-api/v0/dsh/auth_exchange", reply);
    const std::string state = state_of(start());
    const std::string answer = browse(redirect_port(), callback("code=c&state=" + state));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Sign-in not completed"), std::string::npos);
    auto outcome = poll_until_done(state);
    ASSERT_FALSE(outcome) << reply;
    EXPECT_NE(outcome.error().display().find(text), std::string::npos) << outcome.error().display();
  }
  EXPECT_FALSE(tools::dsh::read_dsh_account_login(home_).value());
}

TEST_F(DshAccountTest, AFollowUpPageOnAnotherOriginGivesTheSignedInPage) {
  mock_.route(
      "/auth-api/v0/dsh/auth_exchange",
      envelope(R"({"token":"T","authorized_url":"https://elsewhere.test/dsh/authorized"})"));
  const std::string state = state_of(start());
  const std::string answer = browse(redirect_port(), callback("code=c&state=" + state));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("<h2>登录成功 · Signed in</h2>"), std::string::npos);
}

TEST_F(DshAccountTest, ASilentClientIsDroppedAndTheCallbackStillCompletes) {
  const std::string state = state_of(start());
  const auto port = redirect_port();
  const int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  // Served one at a time: this answer comes once the silent client was dropped (10 s).
  const std::string answer = browse(port, callback("code=c&state=" + state));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);  // closed without an answer
  ::close(silent);
  EXPECT_EQ(poll_until_done(state), true);
}

TEST_F(DshAccountTest, ASecondStartClosesTheFirstListenerAndCancelsItAtThePlatform) {
  const std::string first = state_of(start());
  const auto first_port = redirect_port();
  const std::string second = state_of(start());
  EXPECT_TRUE(tallowby::testing::eventually([&] { return connect_to(first_port) < 0; }));
  EXPECT_TRUE(
      tallowby::testing::eventually([&] { return count("/auth-api/v0/dsh/auth_cancel") == 1; }));
  EXPECT_EQ(dsh_account_login_poll(state_, first).error().key, "dsh.account.error_flow_ended");
  dsh_account_login_cancel(env_, state_, "unrelated");
  EXPECT_EQ(dsh_account_login_poll(state_, second), false);
  dsh_account_login_cancel(env_, state_, second);
  EXPECT_EQ(dsh_account_login_poll(state_, second).error().key, "dsh.account.error_flow_ended");
}

TEST_F(DshAccountTest, StatusJoinsTheTwoRequests) {
  ASSERT_TRUE(tools::dsh::store_dsh_account_login(home_, "GRANT", mock_.origin() + "/"));
  const auto local = run(dsh_account_status(env_, false));
  ASSERT_TRUE(local);
  EXPECT_EQ((*local)["signedIn"], true);
  EXPECT_EQ((*local)["queried"], false);
  EXPECT_EQ((*local)["topUpUrl"], mock_.origin() + "/top_up");
  EXPECT_EQ((*local)["grantFingerprint"], core::fs::sha256_hex("GRANT"));
  EXPECT_TRUE(mock_.seen().empty());

  struct Case {
    std::string current, summary;
    bool expired;
    json::Value error;
  };
  const Case cases[] = {
      {http_answer(401, "Unauthorized", "{}"), http_answer(500, "Internal Server Error", "{}"),
       true, nullptr},
      {http_answer(502, "Bad Gateway", "{}"), http_answer(503, "Service Unavailable", "{}"), false,
       "HTTP 502; HTTP 503"},
  };
  for (const auto& c : cases) {
    mock_.route("/auth-api/v0/users/current", c.current);
    mock_.route("/api/v0/users/get_user_summary", c.summary);
    const auto status = run(dsh_account_status(env_, true));
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["expired"], c.expired);
    EXPECT_EQ((*status)["error"], c.error);
    EXPECT_EQ((*status)["queried"], true);
  }
  mock_.route(
      "/auth-api/v0/users/current",
      envelope(
          R"({"id":"u1","id_profile":{"name":"Ann","picture":""},"mobile":"","email":"a@x.test"})"));
  mock_.route(
      "/api/v0/users/get_user_summary",
      envelope(
          R"({"normal_wallets":[{"currency":"CNY","balance":"0"},{"balance":"1"}],)"
          R"("bonus_wallets":[{"currency":"CNY","balance":"0"},{"currency":"USD","balance":"abc"},)"
          R"({"currency":"USD","balance":"2.50"}]})"));
  const auto full = run(dsh_account_status(env_, true));
  ASSERT_TRUE(full);
  EXPECT_EQ(json::dump_compact((*full)["profile"]),
            R"({"id":"u1","name":"Ann","contact":"a@x.test","avatarUrl":null})");
  EXPECT_EQ(json::dump_compact((*full)["wallets"]), R"([{"currency":"CNY","balance":"0"}])");
  EXPECT_EQ(json::dump_compact((*full)["bonusWallets"]),
            R"([{"currency":"USD","balance":"2.50"}])");
  EXPECT_EQ(mock_.seen().back().header("x-dsh-auth-token"), "GRANT");

  ASSERT_TRUE(tools::dsh::store_dsh_account_login(home_, "GRANT", "https://elsewhere.test"));
  EXPECT_EQ(run(dsh_account_status(env_, false)).error().key, "dsh.account.error_issuer");
}

TEST_F(DshAccountTest, SignOutWithThePlatformDownRemovesTheLoginAndKeepsTheDevice) {
  const std::string device = *tools::dsh::get_or_create_dsh_device_id(home_);
  ASSERT_TRUE(tools::dsh::store_dsh_account_login(home_, "GRANT", "http://127.0.0.1:9"));
  env_.platform = "http://127.0.0.1:9";  // nothing listens there
  ASSERT_TRUE(run(dsh_account_sign_out(env_)));
  EXPECT_FALSE(tools::dsh::read_dsh_account_login(home_).value());
  EXPECT_EQ(*tools::dsh::get_or_create_dsh_device_id(home_), device);
  const auto status = run(dsh_account_status(env_, true));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["signedIn"], false);

  // Without a login the file is left byte for byte.
  const std::string before = *core::fs::read_file_bytes(home_ / ".credentials.yaml");
  ASSERT_TRUE(run(dsh_account_sign_out(env_)));
  EXPECT_EQ(*core::fs::read_file_bytes(home_ / ".credentials.yaml"), before);
}

TEST(DshPlatformReplies, EnvelopeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":0})", "null"},
      {R"({"code":0,"data":{"biz_data":{"a":1}}})", R"({"a":1})"},
      {R"({"code":40003})", "unauthorized"},
      {R"({"code":-7})", "unexpected response code -7"},
      {R"({"code":1.5})", "unexpected response code none"},
      {R"({"code":18446744073709551615})", "unexpected response code none"},
  };
  for (const auto& [body, expected] : cases) {
    auto r = read_dsh_platform_envelope(200, body);
    const std::string got =
        r ? json::dump_compact(*r)
          : (r.error().unauthorized ? std::string("unauthorized") : r.error().message);
    EXPECT_EQ(got, expected) << body;
  }
  EXPECT_EQ(dsh_client_locale("ja"), "en_US");
  EXPECT_EQ(dsh_client_locale(""), "en_US");
  EXPECT_EQ(dsh_callback_code("code=x&state=abc", "abc"), "x");
  EXPECT_EQ(dsh_callback_code("code=x&state=abcd", "abc"), std::nullopt);
  EXPECT_EQ(dsh_callback_code("code=x&code=y&state=abc", "abc"), std::nullopt);
}

}  // namespace
}  // namespace tallowby::services::accounts::dsh
