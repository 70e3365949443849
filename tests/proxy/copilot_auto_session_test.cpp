// GitHub Copilot's automatic model: the "/auto" request against a loopback mock, and the
// session cache with one resolution in flight per conversation.

#include "proxy/copilot_auto_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxy/http_client.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::proxy {
namespace {

using namespace std::chrono_literals;
using testing::MockRequest;
using testing::MockUpstream;
using Clock = std::chrono::steady_clock;

CopilotAutoSessionKey key_for(std::string session) {
  CopilotAutoSessionKey k;
  k.app_family = "claude";
  k.provider_id = "p";
  k.account_id = "acct";
  k.api_endpoint = "https://api.example.invalid";
  k.session_id = std::move(session);
  return k;
}

CopilotAutoSession session(std::string model, std::string token, Clock::time_point expires) {
  return {std::move(model), std::move(token), expires};
}

class CopilotAutoTest : public testing::RuntimeTest {
 protected:
  Clock::time_point now_ = Clock::time_point{} + 100'000s;
  CopilotAutoSessionCache cache_{[this] { return now_; }};

  ProxyResult<CopilotAutoSession> resolve(const CopilotAutoSessionKey& k, std::string token,
                                          int* calls, std::chrono::seconds lifetime = 3600s) {
    auto r =
        run(cache_.get_or_resolve(k, [&, token]() -> awaitable<ProxyResult<CopilotAutoSession>> {
          ++*calls;
          co_return session("m", token, now_ + lifetime);
        }));
    if (r) {
      cache_.commit(k, *r);  // as a request on it that completed
    }
    return r;
  }
};

TEST_F(CopilotAutoTest, TwoWaitingRequestsShareOneResolution) {
  int calls = 0;
  auto one = [&]() -> awaitable<ProxyResult<CopilotAutoSession>> {
    co_return co_await cache_.get_or_resolve(key_for("s"),
                                             [&]() -> awaitable<ProxyResult<CopilotAutoSession>> {
                                               ++calls;
                                               co_await testing::sleep_for(50ms);
                                               co_return session("gpt-x", "t1", now_ + 3600s);
                                             });
  };
  auto both = [&]() -> awaitable<std::pair<std::string, std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [ra, rb] = co_await (one() && one());
    co_return std::pair{ra->session_token, rb->session_token};
  };
  EXPECT_EQ(run(both()), (std::pair<std::string, std::string>{"t1", "t1"}));
  EXPECT_EQ(calls, 1);
  // The per-key lock is gone once nobody uses it.
  EXPECT_EQ(cache_.keys_in_flight(), 0u);
}

TEST_F(CopilotAutoTest, AResolutionIsReusedOnlyOnceARequestOnItCompleted) {
  int calls = 0;
  auto resolve_only = [&](std::string token) {
    return run(cache_.get_or_resolve(key_for("s"),
                                     [&, token]() -> awaitable<ProxyResult<CopilotAutoSession>> {
                                       ++calls;
                                       co_return session("m", token, now_ + 3600s);
                                     }));
  };
  auto first = resolve_only("t1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(cache_.get_cached(key_for("s")));
  // Its request failed: the next one resolves again.
  auto second = resolve_only("t2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session_token, "t2");
  cache_.commit(key_for("s"), *second);
  EXPECT_EQ(resolve_only("t3")->session_token, "t2");
  EXPECT_EQ(calls, 2);
}

TEST_F(CopilotAutoTest, FreshnessByIdleTimeAndExpiry) {
  int calls = 0;
  ASSERT_TRUE(resolve(key_for("s"), "t1", &calls, 100'000s));
  now_ += 1800s;
  EXPECT_TRUE(cache_.get_cached(key_for("s")));  // idle exactly 1800 s: still handed out
  now_ += 1801s;
  EXPECT_FALSE(cache_.get_cached(key_for("s")));
  EXPECT_EQ(resolve(key_for("s"), "t2", &calls)->session_token, "t2");
  EXPECT_EQ(calls, 2);
  now_ += 1700s;
  EXPECT_TRUE(cache_.get_cached(key_for("s")));
  now_ += 1700s;
  EXPECT_TRUE(cache_.get_cached(key_for("s")));
  now_ += 201s;  // used a moment ago, but past its expiry
  EXPECT_FALSE(cache_.get_cached(key_for("s")));
}

TEST_F(CopilotAutoTest, FailedResolutionCachesNothing) {
  auto r =
      run(cache_.get_or_resolve(key_for("s"), []() -> awaitable<ProxyResult<CopilotAutoSession>> {
        co_return std::unexpected(ProxyError::upstream(403, std::string("no")));
      }));
  EXPECT_FALSE(r);
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.keys_in_flight(), 0u);
}

TEST_F(CopilotAutoTest, FullCacheEvictsStaleEntriesFirstThenTheLeastRecentlyUsed) {
  int calls = 0;
  for (int i = 0; i < 256; ++i) {
    now_ += 1s;
    resolve(key_for("k" + std::to_string(i)), "t", &calls);
  }
  now_ += 1s;
  ASSERT_TRUE(cache_.get_cached(key_for("k0")));  // k0 is now the most recent
  resolve(key_for("new"), "t", &calls);
  EXPECT_EQ(cache_.size(), 256u);
  EXPECT_TRUE(cache_.get_cached(key_for("k0")));
  EXPECT_FALSE(cache_.get_cached(key_for("k1")));
  // Stale entries go before any fresh one: k2 … k9 idle too long, the rest refreshed.
  now_ += 1000s;
  for (int i = 10; i < 256; ++i) {
    cache_.get_cached(key_for("k" + std::to_string(i)));
  }
  cache_.get_cached(key_for("k0"));
  cache_.get_cached(key_for("new"));
  now_ += 600s;
  resolve(key_for("newer"), "t", &calls);
  EXPECT_EQ(cache_.size(), 249u);
  EXPECT_TRUE(cache_.get_cached(key_for("k10")));
}

TEST_F(CopilotAutoTest, A401DropsOnlyTheSessionThatCarriedTheToken) {
  int calls = 0;
  resolve(key_for("s"), "new-token", &calls);
  cache_.update(key_for("s"), "old-token");
  EXPECT_TRUE(cache_.get_cached(key_for("s")));
  cache_.update(key_for("s"), "new-token");
  EXPECT_FALSE(cache_.get_cached(key_for("s")));
  cache_.update(key_for("other"), "x");
}

TEST(ParseCopilotAutoResponse, ModelFormsAndRequiredFields) {
  EXPECT_EQ(
      parse_copilot_auto_response(R"({"session_token":"t","selected_model":"m"})")->selected_model,
      "m");
  EXPECT_EQ(parse_copilot_auto_response(
                R"({"session_token":"t","selected_model":{"id":"m2","x":1},"expires_at":5})")
                ->selected_model,
            "m2");
  for (const char* bad :
       {R"({"session_token":"t"})", R"({"session_token":"t","selected_model":null})",
        R"({"selected_model":"m"})", "not json"}) {
    auto r = parse_copilot_auto_response(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ProxyErrorKind::TransformError);
    EXPECT_TRUE(r.error().message.starts_with("Failed to parse Copilot /auto response JSON: "));
  }
}

class CopilotAutoRequestTest : public testing::RuntimeTest {};

TEST_F(CopilotAutoRequestTest, PostsToAutoAndChecksTheAnswer) {
  std::string answer = testing::json_answer(R"({"session_token":"tok","selected_model":"gpt-x"})");
  std::string seen_body;
  MockUpstream mock(rt_,
                    [&](boost::asio::ip::tcp::socket& s, const MockRequest& r) -> awaitable<void> {
                      seen_body = r.body;
                      co_await testing::write_all(s, answer);
                    });
  HttpClient client(rt_);
  CopilotAutoSessionKey key = key_for("s");
  key.api_endpoint = mock.url("/") + "/";
  CopilotAutoRequest request{.api_token = "secret", .prompt = "hello", .has_image = true};
  auto validate = [](const CopilotAutoResponse& a) -> ProxyResult<CopilotAutoSession> {
    return CopilotAutoSession{a.selected_model, a.session_token, Clock::now() + 60s};
  };
  auto ok = run(request_copilot_auto_session(client, key, request, validate));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->selected_model, "gpt-x");
  EXPECT_TRUE(mock.last_head().starts_with("POST /auto HTTP/1.1\r\n")) << mock.last_head();
  EXPECT_NE(mock.last_head().find("Authorization: Bearer secret"), std::string::npos);
  EXPECT_NE(mock.last_head().find("X-Interaction-Id: "), std::string::npos);
  EXPECT_EQ(seen_body, R"({"prompt":"hello","has_image":true})");

  answer = testing::json_answer(R"({"session_token":"  ","selected_model":"x"})");
  auto blank = run(request_copilot_auto_session(client, key, request, validate));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "Copilot /auto response missing session_token");

  answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nno way";
  auto refused = run(request_copilot_auto_session(client, key, request, validate));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().body, "no way");
}

}  // namespace
}  // namespace tallowby::proxy
