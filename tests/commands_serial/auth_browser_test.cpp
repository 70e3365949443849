// The ChatGPT browser sign-in through the sign-in centre on a loopback callback port (these
// tests run alone): the test plays the browser with a GET to the callback.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "commands/auth_fixture.hpp"
#include "eventually.hpp"
#include "proxy/http_client.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::commands::auth {
namespace {

using models::ManagedAuthAccount;
using tallowby::testing::MockAnswer;
using testing::AuthTest;
using testing::json_body;
namespace cx = services::accounts::codex_oauth;

std::string state_of(const std::string& authorize_url) {
  const auto at = authorize_url.find("&state=");
  if (at == std::string::npos) {
    return {};
  }
  const auto from = at + 7;
  return authorize_url.substr(from, authorize_url.find('&', from) - from);
}

class AuthBrowserTest : public AuthTest {
 public:
  // The browser's redirect back to the program; the callback page's status.
  int callback(const std::string& query) {
    proxy::HttpClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(callback_port_) + "/auth/callback?" + query;
    auto sent = run(client_->send(std::move(req)));
    if (!sent) {
      return 0;
    }
    (void)run(services::usage_http::read_body(std::move(sent->body)));
    return sent->status;
  }
};

TEST_F(AuthBrowserTest, TheCallbackCodeIsStoredByOneOfTwoOverlappingPolls) {
  auto started = start("codex_oauth", "browser");
  ASSERT_TRUE(started) << error_of(started);
  EXPECT_TRUE(started->device_code.starts_with("browser:"));
  EXPECT_EQ(started->user_code, "");
  EXPECT_EQ(started->expires_in, 900u);
  EXPECT_EQ(started->interval, 1u);
  EXPECT_TRUE(started->verification_uri.starts_with(mock_.origin() + "/oauth/authorize?"));
  const std::string handle = started->device_code;

  auto early = poll("codex_oauth", handle);
  ASSERT_TRUE(early) << error_of(early);
  EXPECT_FALSE(*early);

  mock_.route("/oauth/token", MockAnswer{cx::testing::token_answer(
                                             "at", "rt", cx::testing::id_token("bob", "ws-b")),
                                         std::chrono::milliseconds(300)});
  ASSERT_EQ(callback("code=the-code&state=" + state_of(started->verification_uri)), 200);

  using namespace boost::asio::experimental::awaitable_operators;
  auto one = [this, handle]() { return poll_for_account(deps_, "p", "codex_oauth", handle, {}); };
  auto [a, b] = run(one() && one());
  ASSERT_TRUE(a) << error_of(a);
  ASSERT_TRUE(b) << error_of(b);
  EXPECT_EQ(static_cast<int>(a->has_value()) + static_cast<int>(b->has_value()), 1);
  EXPECT_EQ(run(codex_->accounts_snapshot()).size(), 1u);
  EXPECT_EQ(tray_.load(), 1);
  const auto* exchange = last_at("/oauth/token");
  ASSERT_NE(exchange, nullptr);
  EXPECT_NE(exchange->body.find("code=the-code"), std::string::npos);
  // The flow ended with the sign-in.
  EXPECT_EQ(error_of(poll("codex_oauth", handle)), "Device Code 已过期");
}

TEST_F(AuthBrowserTest, CancellingTwiceAndASecondStartEndTheEarlierFlow) {
  auto first = start("codex_oauth", "browser");
  ASSERT_TRUE(first) << error_of(first);
  // A browser that came back leaves its connection in TIME_WAIT on the port; the next start
  // binds all the same.
  EXPECT_EQ(callback("code=c&state=wrong"), 400);
  auto second = start("codex_oauth", "browser");
  ASSERT_TRUE(second) << error_of(second);
  EXPECT_EQ(error_of(poll("codex_oauth", first->device_code)), "Device Code 已过期");
  EXPECT_TRUE(*cancel("codex_oauth", second->device_code));
  EXPECT_FALSE(*cancel("codex_oauth", second->device_code));
  // The port is free again for the next start (the cancelled listener's socket may take a moment
  // to leave the port on a loaded machine).
  std::optional<Result<models::ManagedLoginStart>> third;
  EXPECT_TRUE(tallowby::testing::eventually([&] {
    third = start("codex_oauth", "browser");
    return third->has_value();
  }));
  ASSERT_TRUE(*third) << error_of(*third);
  EXPECT_TRUE(*cancel("codex_oauth", (*third)->device_code));
}

TEST_F(AuthBrowserTest, ATakenPortGivesTheIoMessageAndRegistersNothing) {
  // Held here; should another program hold it already, the port is just as taken.
  auto taken = cx::bind_browser_callback_listener(rt_.io_executor(), callback_port_);
  auto refused = start("codex_oauth", "browser");
  EXPECT_EQ(error_of(refused),
            "IO 错误: Cannot open the browser login callback on localhost:" +
                std::to_string(callback_port_) +
                ". Finish any other Codex login and retry, or choose device-code login.");
  EXPECT_EQ(error_of(start("codex_oauth", "browser", "ghost")).rfind("IO 错误: ", 0), 0u);
  EXPECT_EQ(tray_.load(), 0);
}

}  // namespace
}  // namespace tallowby::commands::auth
