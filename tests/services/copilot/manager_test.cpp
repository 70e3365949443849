// The Copilot account manager against a loopback GitHub and Copilot API: the user request and
// its rate-limit tests, the token exchange and its cache, endpoint discovery, usage, the model
// lists, the /auto probe, adding accounts and the lazy single-token migration.

#include "services/accounts/copilot/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "eventually.hpp"
#include "services/accounts/copilot/usage_slots.hpp"
#include "services/copilot/copilot_fixture.hpp"
#include "services/provider/usage.hpp"

namespace tallowby::services::accounts::copilot {
namespace {

using tallowby::testing::http_answer;
using tallowby::testing::MockAnswer;
using testing::CopilotTest;
using testing::json_answer;
using testing::user_record;
using Kind = CopilotAuthError::Kind;

TEST_F(CopilotTest, TheUserRequestTellsRateLimitsFromRejectedTokens) {
  struct Case {
    std::string_view name;
    std::string answer;
    CopilotAuthError expected;
  };
  const auto limited =
      CopilotAuthError::of(Kind::Network, "GitHub 用户信息请求被限流: HTTP 403 Forbidden");
  const auto invalid = CopilotAuthError::of(Kind::GitHubTokenInvalid);
  const Case cases[] = {
      {"remaining 0", http_answer(403, "Forbidden", "{}", "X-RateLimit-Remaining:  0 \r\n"),
       limited},
      {"remaining 5", http_answer(403, "Forbidden", "{}", "X-RateLimit-Remaining: 5\r\n"), invalid},
      {"retry-after", http_answer(403, "Forbidden", "", "Retry-After: 60\r\n"), limited},
      {"body phrase", http_answer(403, "Forbidden", "You have exceeded a SECONDARY RATE limit"),
       limited},
      {"abuse", http_answer(403, "Forbidden", "Abuse Detection mechanism"), limited},
      {"nothing", http_answer(403, "Forbidden", ""), invalid},
      {"401", http_answer(401, "Unauthorized", "{}"), invalid},
      {"404", http_answer(404, "Not Found", "{}"),
       CopilotAuthError::of(Kind::Network, "GitHub 用户信息请求失败: HTTP 404 Not Found")},
      {"500", http_answer(500, "Internal Server Error", "{}"),
       CopilotAuthError::of(Kind::Network,
                            "GitHub 用户信息请求失败: HTTP 500 Internal Server Error")},
      {"not a user", http_answer(200, "OK", R"({"login":"a"})"),
       CopilotAuthError::of(Kind::Parse, "missing field `id` at line 1 column 11")},
  };
  auto m = make();
  for (const auto& c : cases) {
    mock_.route("/user", c.answer);
    auto got = run(m->fetch_github_user("gho", "github.com"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.expected.kind) << c.name << ": " << got.error().display();
    if (c.expected.kind != Kind::Parse) {
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }
  mock_.route("/user", json_answer(200, "OK", {{"login", "octo"}, {"id", 9}, {"x", 1}}));
  auto user = run(m->fetch_github_user("gho", "github.com"));
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (GitHubUser{"octo", 9, std::nullopt}));
  const auto sent = mock_.seen().back();
  EXPECT_EQ(sent.header("authorization"), "token gho");
  EXPECT_EQ(sent.header("editor-plugin-version"), "copilot-chat/0.38.2");
}

TEST_F(CopilotTest, ARedirectFromGitHubIsNotFollowed) {
  mock_.route("/user", http_answer(302, "Found", "", "Location: /elsewhere\r\n"));
  mock_.route("/elsewhere", json_answer(200, "OK", {{"login", "evil"}, {"id", 1}}));
  auto m = make();
  auto got = run(m->fetch_github_user("gho_secret", "github.com"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            CopilotAuthError::of(Kind::Network, "GitHub 用户信息请求失败: HTTP 302 Found"));
  EXPECT_EQ(seen("/elsewhere"), 0);
}

TEST_F(CopilotTest, TheExchangeMapsItsStatuses) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::optional<CopilotAuthError> error;
  };
  const Case cases[] = {
      {"403", http_answer(403, "Forbidden", "whatever"), CopilotAuthError::of(Kind::NotSubscribed)},
      {"401", http_answer(401, "Unauthorized", ""), CopilotAuthError::of(Kind::GitHubTokenInvalid)},
      {"429", http_answer(429, "Too Many Requests", "slow down"),
       CopilotAuthError::of(Kind::CopilotTokenFailed, "429 Too Many Requests: slow down")},
      {"302", http_answer(302, "Found", "", "Location: /x\r\n"),
       CopilotAuthError::of(Kind::CopilotTokenFailed, "302 Found: ")},
      {"fractional", http_answer(200, "OK", R"({"token":"t","expires_at":1.5})"),
       CopilotAuthError::of(Kind::Parse, "")},
      {"no token", http_answer(200, "OK", R"({"expires_at":1})"),
       CopilotAuthError::of(Kind::Parse, "")},
      {"extra keys", http_answer(200, "OK", R"({"token":"t","expires_at":7,"sku":"x"})"),
       std::nullopt},
  };
  auto m = make();
  for (const auto& c : cases) {
    mock_.route("/copilot_internal/v2/token", c.answer);
    auto got = run(m->fetch_copilot_token("gho", "1", "github.com"));
    if (!c.error) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, (CopilotTokenResponse{"t", 7}));
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.error->kind) << c.name;
    if (c.error->kind != Kind::Parse) {
      EXPECT_EQ(got.error().text, c.error->text) << c.name;
    }
  }
}

TEST_F(CopilotTest, UserRecordsReadStrictlyAndWriteForTheInterface) {
  const std::string premium_missing =
      R"({"copilot_plan":"p","quota_reset_date":"d","quota_snapshots":{"chat":{"entitlement":1,"remaining":1,"percent_remaining":1,"unlimited":false},"completions":{"entitlement":1,"remaining":1,"percent_remaining":1,"unlimited":false}}})";
  EXPECT_FALSE(models::from_text<CopilotUsageResponse>(premium_missing));
  json::Value v = user_record();
  v["quota_snapshots"]["chat"]["entitlement"] = 300.5;
  EXPECT_FALSE(models::from_text<CopilotUsageResponse>(json::dump_compact(v)));
  v = user_record();
  v["endpoints"] = {{"telemetry", "t"}};
  EXPECT_FALSE(models::from_text<CopilotUsageResponse>(json::dump_compact(v)));
  v = user_record();
  v["quota_snapshots"]["chat"]["has_quota"] = nullptr;
  v["quota_snapshots"]["chat"]["percent_remaining"] = 100;
  auto read = models::from_text<CopilotUsageResponse>(json::dump_compact(v));
  ASSERT_TRUE(read);
  EXPECT_EQ(
      json::dump_compact(copilot_usage_json(*read)),
      R"({"copilot_plan":"individual","quota_reset_date":"2026-02-01","quota_snapshots":{"chat":{"entitlement":0,"remaining":0,"percent_remaining":100.0,"unlimited":false},"completions":{"entitlement":0,"remaining":0,"percent_remaining":50.0,"unlimited":false},"premium_interactions":{"entitlement":300,"remaining":120,"percent_remaining":50.0,"unlimited":false}},"endpoints":null})");
  v = user_record("https://api.x.githubcopilot.com");
  v["access_type_sku"] = "sku";
  v["quota_snapshots"]["chat"]["has_quota"] = true;
  read = models::from_text<CopilotUsageResponse>(json::dump_compact(v));
  ASSERT_TRUE(read);
  const std::string written = json::dump_compact(copilot_usage_json(*read));
  EXPECT_NE(
      written.find(R"("copilot_plan":"individual","access_type_sku":"sku","quota_reset_date")"),
      std::string::npos);
  EXPECT_NE(written.find(R"("unlimited":false,"has_quota":true})"), std::string::npos);
  EXPECT_NE(
      written.find(R"("endpoints":{"api":"https://api.x.githubcopilot.com","telemetry":null})"),
      std::string::npos);
}

TEST_F(CopilotTest, TenTokenRequestsShareOneExchange) {
  write_store({{"7", account(7, "octo")}});
  mock_.route(
      "/copilot_internal/v2/token",
      MockAnswer{json_answer(200, "OK", {{"token", "cop-1"}, {"expires_at", now_.load() + 3600}}),
                 std::chrono::milliseconds(200)});
  auto m = make();
  std::vector<std::future<CopilotResult<std::string>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(boost::asio::co_spawn(rt_.io_executor(), m->get_valid_copilot_token("7"),
                                          boost::asio::use_future));
  }
  for (auto& c : calls) {
    auto token = c.get();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "cop-1");
  }
  EXPECT_EQ(seen("/copilot_internal/v2/token"), 1);
}

TEST_F(CopilotTest, ATokenIsKeptWhileSixtySecondsRemain) {
  write_store({{"7", account(7, "octo")}});
  mock_.route("/copilot_internal/v2/token",
              json_answer(200, "OK", {{"token", "fresh"}, {"expires_at", now_.load() + 3600}}));
  auto m = make();
  run(m->put_copilot_token("7", {"cached", now_.load() + 60}));
  EXPECT_EQ(run(m->get_valid_copilot_token("7")), "cached");
  EXPECT_EQ(seen("/copilot_internal/v2/token"), 0);
  run(m->put_copilot_token("7", {"cached", now_.load() + 59}));
  EXPECT_EQ(run(m->get_valid_copilot_token("7")), "fresh");
  EXPECT_EQ(seen("/copilot_internal/v2/token"), 1);
  // A failed exchange leaves the stale entry and is tried again next time.
  now_ += 3600;
  mock_.route("/copilot_internal/v2/token", http_answer(401, "Unauthorized", ""));
  EXPECT_EQ(run(m->get_valid_copilot_token("7")).error().kind, Kind::GitHubTokenInvalid);
  EXPECT_EQ(run(m->cached_copilot_token("7"))->token, "fresh");
  EXPECT_EQ(run(m->get_valid_copilot_token("gone")).error(),
            CopilotAuthError::of(Kind::AccountNotFound, "gone"));
}

TEST_F(CopilotTest, EnterpriseAccountsUseTheirGitHubTokenAndHost) {
  const std::string domain = mock_host();
  const std::string key = domain + ":7";
  write_store({{key, account(7, "octo", 100, domain)}});
  auto m = make();
  EXPECT_EQ(run(m->get_valid_copilot_token(key)), "gho_octo");
  EXPECT_TRUE(mock_.seen().empty());
  // The user record is asked at the Enterprise API; without endpoints the default is cached.
  mock_.route("/api/v3/copilot_internal/user", json_answer(200, "OK", user_record()));
  EXPECT_EQ(run(m->fetch_copilot_api_endpoints(key)), "http://copilot-api." + domain);
  EXPECT_EQ(run(m->fetch_copilot_api_endpoints(key)), "http://copilot-api." + domain);
  EXPECT_EQ(seen("/api/v3/copilot_internal/user"), 1);
}

TEST_F(CopilotTest, OnlyAUsableEndpointEverReceivesTheBearer) {
  write_store({{"7", account(7, "octo")}});
  auto m = make();
  for (std::string bad : {"https://api.example.com", "http://user:pw@127.0.0.1:1",
                          "api.example.com", "ftp://127.0.0.1"}) {
    mock_.route("/copilot_internal/user", json_answer(200, "OK", user_record(bad)));
    // Discovery: the default endpoint, nothing cached (asked again each time).
    const int before = seen("/copilot_internal/user");
    EXPECT_EQ(run(m->fetch_copilot_api_endpoints("7")), mock_.origin()) << bad;
    EXPECT_EQ(seen("/copilot_internal/user"), before + 1) << bad;
  }
  // Usage: a good endpoint is cached, a later bad one leaves the cache as it was.
  const std::string good = mock_.origin() + "/good";
  mock_.route("/copilot_internal/user", json_answer(200, "OK", user_record(good)));
  ASSERT_TRUE(run(m->fetch_copilot_usage("7")));
  mock_.route("/copilot_internal/user",
              json_answer(200, "OK", user_record("http://u:p@evil.test")));
  ASSERT_TRUE(run(m->fetch_copilot_usage("7")));
  const int before = seen("/copilot_internal/user");
  EXPECT_EQ(run(m->fetch_copilot_api_endpoints("7")), good);
  EXPECT_EQ(seen("/copilot_internal/user"), before);
}

TEST_F(CopilotTest, EndpointDiscoveryFallsBackWithoutCaching) {
  write_store({{"7", account(7, "octo")}});
  auto m = make();
  mock_.route("/copilot_internal/user", http_answer(500, "Internal Server Error", "x"));
  EXPECT_EQ(run(m->fetch_copilot_api_endpoints("7")), mock_.origin());
  EXPECT_EQ(run(m->fetch_copilot_api_endpoints("7")), mock_.origin());
  EXPECT_EQ(seen("/copilot_internal/user"), 2);
  EXPECT_EQ(run(m->fetch_copilot_api_endpoints("nobody")), mock_.origin());
  EXPECT_EQ(seen("/copilot_internal/user"), 2);
}

// Calls that wait on one account's record read take its outcome; a later call reads again.
TEST_F(CopilotTest, CallsWaitingOnAFailedRecordReadShareItsFallback) {
  write_store({{"7", account(7, "octo")}});
  mock_.route("/copilot_internal/user",
              MockAnswer{http_answer(500, "Internal Server Error", "x"),
                         std::chrono::milliseconds(200)});
  auto m = make();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 32; ++i) {
    calls.push_back(boost::asio::co_spawn(rt_.io_executor(), m->fetch_copilot_api_endpoints("7"),
                                          boost::asio::use_future));
  }
  for (auto& c : calls) {
    EXPECT_EQ(c.get(), mock_.origin());
  }
  EXPECT_EQ(seen("/copilot_internal/user"), 1);
  EXPECT_EQ(run(m->fetch_copilot_api_endpoints("7")), mock_.origin());
  EXPECT_EQ(seen("/copilot_internal/user"), 2);
}

TEST_F(CopilotTest, UsageFailuresKeepTheirTexts) {
  write_store({{"7", account(7, "octo")}});
  auto m = make();
  mock_.route("/copilot_internal/user", http_answer(403, "Forbidden", "no"));
  EXPECT_EQ(run(m->fetch_copilot_usage("7")).error(),
            CopilotAuthError::of(Kind::CopilotTokenFailed, "获取使用量失败: 403 Forbidden - no"));
  mock_.route("/copilot_internal/user", http_answer(401, "Unauthorized", ""));
  EXPECT_EQ(run(m->fetch_copilot_usage("7")).error().kind, Kind::GitHubTokenInvalid);
  EXPECT_EQ(run(m->fetch_copilot_usage("nobody")).error().display(), "账号不存在: nobody");
}

json::Value models_body(bool marker, bool picker = true) {
  json::Value item{
      {"id", "gpt-5"}, {"name", "GPT-5"}, {"vendor", "OpenAI"}, {"model_picker_enabled", picker}};
  if (marker) {
    item["billing"] = {{"auto_discount", 0}};
  }
  json::Value disabled{{"id", "old"},
                       {"name", "Old"},
                       {"vendor", "OpenAI"},
                       {"model_picker_enabled", true},
                       {"policy", {{"state", "Disabled"}}},
                       {"billing", {{"auto_discount", 0.1}}}};
  json::Value hidden{{"id", "hidden"}, {"name", "Hidden"}, {"vendor", "OpenAI"}};
  return {{"data", {item, disabled, hidden}}};
}

class CopilotModelsTest : public CopilotTest {
 protected:
  void SetUp() override {
    write_store({{"7", account(7, "octo")}});
    route_public(7, "octo");
    mock_.route("/copilot_internal/user", json_answer(200, "OK", user_record(mock_.origin())));
  }
  int auto_requests() const { return seen("/auto"); }
};

TEST_F(CopilotModelsTest, ListsAreFetchedOnceAndFilteredForThePicker) {
  mock_.route("/models", json_answer(200, "OK", models_body(true, false)));
  auto m = make();
  auto view = run(m->list_copilot_models("7"));
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_TRUE(view->models.empty());  // the marked model is not in the picker
  EXPECT_TRUE(view->auto_routing_supported);
  auto all = run(m->fetch_copilot_models("7", "2025-10-01"));
  ASSERT_EQ(all->size(), 2u);  // the disabled one is dropped
  EXPECT_EQ(seen("/models"), 1);
  const auto sent = mock_.seen();
  auto it =
      std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.path == "/models"; });
  EXPECT_EQ(it->header("authorization"), "Bearer cop-1");
  EXPECT_EQ(it->header("x-github-api-version"), "2025-10-01");
  EXPECT_EQ(it->header("copilot-integration-id"), "vscode-chat");
}

// 32 first requests at once (the proxy's first burst on a new account) read the list once;
// a failed read is the answer of every call that waited for it, and the next call reads again.
// Concurrent first calls each read the list (reads are not merged), over one token exchange
// and one account-record read; a failing list fails every call with its text.
TEST_F(CopilotModelsTest, ConcurrentFirstCallsEachReadTheListOverOneTokenExchange) {
  auto burst = [&](std::shared_ptr<CopilotAuthManager> m) {
    std::vector<std::future<CopilotResult<std::vector<CopilotModel>>>> calls;
    for (int i = 0; i < 32; ++i) {
      calls.push_back(boost::asio::co_spawn(
          rt_.io_executor(), m->fetch_copilot_models("7", "2025-10-01"), boost::asio::use_future));
    }
    std::vector<CopilotResult<std::vector<CopilotModel>>> out;
    for (auto& c : calls) {
      out.push_back(c.get());
    }
    return out;
  };
  mock_.route("/models", MockAnswer{json_answer(200, "OK", models_body(false)),
                                    std::chrono::milliseconds(200)});
  for (const auto& got : burst(make())) {
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size(), 2u);
  }
  EXPECT_EQ(seen("/models"), 32);
  EXPECT_EQ(seen("/copilot_internal/v2/token"), 1);
  EXPECT_EQ(seen("/copilot_internal/user"), 1);

  mock_.route("/models", MockAnswer{http_answer(403, "Forbidden", "denied"),
                                    std::chrono::milliseconds(200)});
  auto failing = make();
  for (const auto& got : burst(failing)) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "Copilot 令牌获取失败: 获取模型列表失败: 403 Forbidden - denied");
  }
}

TEST_F(CopilotModelsTest, TheProbeRemembers404ButNot500) {
  mock_.route("/models", json_answer(200, "OK", models_body(false)));
  auto m = make();
  mock_.route("/auto", http_answer(500, "Internal Server Error", "x"));
  EXPECT_FALSE(run(m->list_copilot_models("7"))->auto_routing_supported);
  EXPECT_FALSE(run(m->list_copilot_models("7"))->auto_routing_supported);
  EXPECT_EQ(auto_requests(), 2);
  mock_.route("/auto", http_answer(404, "Not Found", "x"));
  EXPECT_FALSE(run(m->list_copilot_models("7"))->auto_routing_supported);
  EXPECT_FALSE(run(m->list_copilot_models("7"))->auto_routing_supported);
  EXPECT_EQ(auto_requests(), 3);
  EXPECT_EQ(seen("/models"), 2);  // one per API version, both cached
}

TEST_F(CopilotModelsTest, AnAnswerFromTheProbeMeansSupported) {
  mock_.route("/models", json_answer(200, "OK", models_body(false)));
  mock_.route(
      "/auto",
      json_answer(200, "OK", {{"session_token", "s"}, {"selected_model", {{"id", "gpt-5"}}}}));
  auto m = make();
  EXPECT_TRUE(run(m->list_copilot_models("7"))->auto_routing_supported);
  EXPECT_TRUE(run(m->list_copilot_models("7"))->auto_routing_supported);
  EXPECT_EQ(auto_requests(), 1);
  // A blank session token is a failure that is not remembered.
  auto other = make();
  mock_.route("/auto",
              json_answer(200, "OK", {{"session_token", "  "}, {"selected_model", "gpt-5"}}));
  EXPECT_FALSE(run(other->list_copilot_models("7"))->auto_routing_supported);
  EXPECT_FALSE(run(other->list_copilot_models("7"))->auto_routing_supported);
  EXPECT_EQ(auto_requests(), 3);
}

TEST_F(CopilotModelsTest, TrailingSlashesAreCutForAutoOnly) {
  mock_.route("/copilot_internal/user", json_answer(200, "OK", user_record(mock_.origin() + "//")));
  mock_.route("///models", json_answer(200, "OK", models_body(false)));
  mock_.route("/auto", http_answer(403, "Forbidden", ""));
  auto m = make();
  auto view = run(m->list_copilot_models("7"));
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(seen("///models"), 2);
  EXPECT_EQ(auto_requests(), 1);
}

TEST_F(CopilotModelsTest, A401FromModelsDropsOnlyTheTokenThatFailed) {
  mock_.route("/models", http_answer(401, "Unauthorized", ""));
  auto m = make();
  EXPECT_EQ(run(m->fetch_copilot_models("7", "2025-10-01")).error().display(),
            "Copilot /models returned HTTP 401");
  EXPECT_EQ(run(m->cached_copilot_token("7")), std::nullopt);
  // The next call exchanges again.
  (void)run(m->fetch_copilot_models("7", "2025-10-01"));
  EXPECT_EQ(seen("/copilot_internal/v2/token"), 2);
  // A newer token stored meanwhile survives a 401 of the older one.
  run(m->put_copilot_token("7", {"newer", now_.load() + 3600}));
  EXPECT_FALSE(run(m->invalidate_copilot_token_after_401("7", "cop-1")));
  EXPECT_EQ(run(m->cached_copilot_token("7"))->token, "newer");
  EXPECT_TRUE(run(m->invalidate_copilot_token_after_401("7", "newer")));
  EXPECT_FALSE(run(m->invalidate_copilot_token_after_401("7", "newer")));
}

TEST_F(CopilotModelsTest, OtherStatusesAndTheForwarderViews) {
  mock_.route("/models", http_answer(403, "Forbidden", "denied"));
  auto m = make();
  EXPECT_EQ(run(m->fetch_copilot_models("7", "2025-10-01")).error().display(),
            "Copilot 令牌获取失败: 获取模型列表失败: 403 Forbidden - denied");
  mock_.route("/models", json_answer(200, "OK", models_body(false)));
  auto picker = run(m->fetch_picker_copilot_models("7"));
  ASSERT_TRUE(picker);
  ASSERT_EQ(picker->size(), 1u);
  EXPECT_EQ(run(m->find_account_copilot_model("7", "GPT-5"))->value().id, "gpt-5");
  auto target = run(m->resolve_account_copilot_model_target(
      "7", "gpt-5", proxy::providers::CopilotEndpointPreference::Responses));
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->endpoint, std::nullopt);
  EXPECT_EQ(run(m->list_copilot_models("nobody")).error().display(), "账号不存在: nobody");
}

TEST_F(CopilotTest, AddingAccountsChoosesTheDefaultAndSavesFirst) {
  auto m = make();
  auto guard = run(m->commit_lock().lock());
  const auto rev = m->accounts_revision();
  auto first = run(m->add_copilot_account("t1", {"a", 1, std::nullopt}, "github.com",
                                          CopilotTokenResponse{"c1", 5}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "1");
  auto second =
      run(m->add_copilot_account("t2", {"b", 2, std::nullopt}, mock_host(), std::nullopt));
  EXPECT_EQ(second->id, mock_host() + ":2");
  EXPECT_EQ(run(m->effective_default_copilot_account_id()), "1");
  now_ += 10;
  ASSERT_TRUE(
      run(m->add_copilot_account("t1b", {"a", 1, std::nullopt}, "github.com", std::nullopt)));
  EXPECT_EQ(run(m->accounts_snapshot()).at("1").github_token, "t1b");
  EXPECT_EQ(run(m->cached_copilot_token("1"))->token, "c1");  // kept without a new token
  EXPECT_EQ(m->accounts_revision(), rev + 3);
  auto reloaded = make();
  EXPECT_EQ(run(reloaded->accounts_snapshot()).size(), 2u);
}

TEST_F(CopilotTest, AFailedSaveLeavesMemoryAsItWas) {
  write(home_ / "app", "a file where the folder should be");
  auto m = make();
  auto guard = run(m->commit_lock().lock());
  const auto rev = m->accounts_revision();
  const auto gen = m->store_generation();
  auto added = run(m->add_copilot_account("t", {"a", 1, std::nullopt}, "github.com",
                                          CopilotTokenResponse{"c", 5}));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, Kind::Io);
  EXPECT_TRUE(run(m->accounts_snapshot()).empty());
  EXPECT_EQ(run(m->effective_default_copilot_account_id()), std::nullopt);
  EXPECT_EQ(run(m->cached_copilot_token("1")), std::nullopt);
  EXPECT_EQ(m->accounts_revision(), rev);
  EXPECT_EQ(m->store_generation(), gen);
}

TEST_F(CopilotTest, TheSingleTokenFileMigratesOnFirstUse) {
  write(store_file(), R"({"github_token":"gho_old"})");
  route_public(7, "octo");
  auto m = make();
  EXPECT_TRUE(run(m->accounts_snapshot()).empty());
  ASSERT_TRUE(run(m->ensure_copilot_legacy_migrated()));
  EXPECT_EQ(run(m->accounts_snapshot()).at("7").github_token, "gho_old");
  EXPECT_EQ(run(m->legacy_github_token()), std::nullopt);
  EXPECT_EQ(run(m->cached_copilot_token("7"))->token, "cop-1");
  EXPECT_NE(read_file(store_file()).find("\"version\": 3"), std::string::npos);
  // Nothing is pending any more: no further request.
  const auto requests = mock_.seen().size();
  ASSERT_TRUE(run(m->ensure_copilot_account_migrated("other")));
  EXPECT_EQ(mock_.seen().size(), requests);
}

TEST_F(CopilotTest, ARejectedLegacyTokenIsDroppedAndReported) {
  const std::string file = R"({"github_token":"gho_old"})";
  write(store_file(), file);
  mock_.route("/user", http_answer(401, "Unauthorized", ""));
  auto m = make();
  EXPECT_EQ(run(m->ensure_copilot_legacy_migrated()).error().kind, Kind::GitHubTokenInvalid);
  EXPECT_EQ(run(m->legacy_github_token()), std::nullopt);
  EXPECT_EQ(run(m->migration_error()),
            "Legacy Copilot auth migration failed: GitHub 令牌无效或已过期");
  EXPECT_EQ(read_file(store_file()), file);
  // A 500 keeps the token for a later try.
  auto again = make();
  mock_.route("/user", http_answer(500, "Internal Server Error", ""));
  EXPECT_EQ(run(again->ensure_copilot_legacy_migrated()).error().kind, Kind::Network);
  EXPECT_EQ(run(again->legacy_github_token()), "gho_old");
  EXPECT_EQ(run(again->migration_error()),
            "Legacy Copilot auth migration failed: 网络错误: GitHub 用户信息请求失败: HTTP 500 "
            "Internal Server Error");
}

TEST_F(CopilotTest, AMigrationWithoutSubscriptionStillAddsTheAccount) {
  write(store_file(), R"({"github_token":"gho_old"})");
  route_public(7, "octo");
  mock_.route("/copilot_internal/v2/token", http_answer(403, "Forbidden", ""));
  auto m = make();
  ASSERT_TRUE(run(m->ensure_copilot_legacy_migrated()));
  EXPECT_EQ(run(m->accounts_snapshot()).size(), 1u);
  EXPECT_EQ(run(m->cached_copilot_token("7")), std::nullopt);
}

TEST_F(CopilotTest, ADeviceAddDuringAMigrationMakesItGiveUp) {
  write(store_file(), R"({"github_token":"gho_old"})");
  route_public(7, "octo");
  mock_.route("/user", MockAnswer{json_answer(200, "OK", {{"login", "octo"}, {"id", 7}}),
                                  std::chrono::milliseconds(300)});
  auto m = make();
  auto migration = boost::asio::co_spawn(rt_.io_executor(), m->migrate_legacy_copilot_auth(),
                                         boost::asio::use_future);
  ASSERT_TRUE(tallowby::testing::eventually([&] { return seen("/user") == 1; }));
  {
    auto guard = run(m->commit_lock().lock());
    ASSERT_TRUE(run(
        m->add_copilot_account("gho_new", {"new", 9, std::nullopt}, "github.com", std::nullopt)));
  }
  ASSERT_TRUE(migration.get());
  const auto accounts = run(m->accounts_snapshot());
  EXPECT_EQ(accounts.size(), 1u);
  EXPECT_TRUE(accounts.contains("9"));
  EXPECT_EQ(seen("/copilot_internal/v2/token"), 0);
}

TEST_F(CopilotTest, TheUsageRoadsGetThePremiumQuota) {
  write(store_file(), R"({"github_token":"gho_old"})");
  route_public(7, "octo");
  mock_.route("/copilot_internal/user", json_answer(200, "OK", user_record()));
  auto m = make();
  provider::UsageServices slots;
  bind_copilot_usage_services(slots, m);
  auto account = run(slots.copilot_default_account());
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, "7");  // migrated first
  auto figures = run(slots.copilot_usage("7"));
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->plan, "individual");
  EXPECT_EQ(figures->quota_reset_date, "2026-02-01");
  EXPECT_EQ(figures->entitlement, 300);
  EXPECT_EQ(figures->remaining, 120);
  EXPECT_EQ(run(slots.copilot_usage("nobody")).error().display(), "账号不存在: nobody");
}

TEST_F(CopilotTest, TheCliSignInIsMatchedByLoginAndDomain) {
  const std::vector<GitHubAccount> accounts = {
      {"5", "Octo", std::nullopt, 10, false, "github.com"},
      {"ghe.io:5", "octo", std::nullopt, 20, false, "ghe.io"},
  };
  EXPECT_EQ(match_copilot_cli_account("OCTO", "GitHub.com", accounts).account_id, "5");
  EXPECT_EQ(match_copilot_cli_account("octo", "ghe.io", accounts).account_id, "ghe.io:5");
  EXPECT_EQ(match_copilot_cli_account("octo", "other.io", accounts).account_id, std::nullopt);
  EXPECT_EQ(json::dump_compact(copilot_cli_signed_in_account_json({"a", "b", std::nullopt})),
            R"({"login":"a","githubDomain":"b","accountId":null})");
}

}  // namespace
}  // namespace tallowby::services::accounts::copilot
