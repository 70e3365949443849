// The official Codex route's gate over an accounts record of test functions: the bound
// account's session check, the quota gate with its usage query (one per account while the
// reading is fresh, a slow one not failing the request), and the Copilot session preparation.

#include <gtest/gtest.h>

#include <atomic>

#include "core/scoped_temp_home.hpp"
#include "proxy/codex_quota_protection.hpp"
#include "proxy/forwarder/managed_auth.hpp"
#include "bound_card.hpp"
#include "proxy_fixture.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::proxy::forwarder {
namespace {

using proxy::testing::RuntimeTest;

// Only the weekly window is filled, so the five-hour usage stays unknown and a refusal in these
// tests can come only from the weekly threshold.
models::SubscriptionQuota weekly_quota(double used) {
  models::SubscriptionQuota q;
  q.tool = "codex";
  q.success = true;
  models::QuotaTier t;
  t.name = "seven_day";
  t.utilization = used;
  q.tiers.push_back(t);
  return q;
}

// With a bound account the card carries a codex_oauth binding, which brings in the session check.
// Without one, only the bearer and quota rules apply.
models::Provider official(std::optional<std::string> bound = std::nullopt) {
  models::Provider p;
  p.id = "codex-official";
  p.category = "official";
  if (bound) {
    p.meta = proxy::testing::bound_meta("codex_oauth", *bound, false);
  }
  return p;
}

// Runs the gate against accounts whose functions a test fills in as needed. The snapshot store
// lives as long as the fixture, so several gate calls in one test share readings, and the counters
// show which calls really asked for usage.
class CodexOfficialGateTest : public RuntimeTest {
 protected:
  // The settings cell outlives a single test, so it is reset on both sides. SetUp runs after the
  // members are built, when the environment already points to the temporary home, and TearDown
  // runs before that home is removed.
  void SetUp() override { settings::testing::reset_settings_cell(); }
  void TearDown() override { settings::testing::reset_settings_cell(); }

  // May be called again within a test to change the answer. The counters are not reset by that, so
  // later checks compare running totals.
  void usage_answers(std::function<models::SubscriptionQuota()> quota,
                     std::chrono::milliseconds delay = {}) {
    // The coroutine reads its captures through the lambda object, which therefore has to outlive a
    // query that is still waiting.
    accounts_.codex_usage = [this, quota, delay](std::string, std::optional<std::string>)
        -> awaitable<AccountResult<models::SubscriptionQuota>> {
      // Counted before the delay, so a query that is later given up still counts as asked.
      ++usage_queries_;
      // The destructor runs when the coroutine returns and also when its frame is destroyed during
      // the wait. That makes the count show abandoned queries as ended, which a line placed after
      // the delay would miss.
      struct Ended {
        std::atomic<int>& count;
        ~Ended() { ++count; }
      } ended{usage_ended_};
      if (delay.count() > 0) {
        co_await proxy::testing::sleep_for(delay);
      }
      co_return quota();
    };
  }
  // The 30 seconds bound the whole run and leave ample room for the slow usage test. Since run()
  // blocks until the gate has answered, the references to the headers and body stay valid
  // throughout.
  ProxyResult<CodexGatePass> gate(const models::Provider& p, HeaderList headers,
                                  std::string_view method = "POST",
                                  json::Value body = json::Value{{"model", "gpt-5"}}) {
    return run(codex_official_gate(&accounts_, p, headers, method, body, store_),
               std::chrono::seconds(30));
  }

  // Declared before env_, whose initializer reads its path. Members are destroyed in reverse, so
  // the environment override ends before the directory goes.
  tallowby::testing::TempDir home_;
  tallowby::testing::ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  ManagedAccounts accounts_;
  CodexRateLimitCache store_;
  // Atomic, since the query coroutine may run on a different thread from the one on which the test
  // reads the count.
  std::atomic<int> usage_queries_{0};
  std::atomic<int> usage_ended_{0};
};

TEST_F(CodexOfficialGateTest, GetPassesWithoutABearerAndNeverAsksTheUsage) {
  // Full usage would refuse a request that reached the quota check, so the GET passing shows that
  // it was not consulted.
  usage_answers([] { return weekly_quota(100); });
  auto pass = gate(official(), {{"authorization", "Token opaque"}}, "GET");
  ASSERT_TRUE(pass) << pass.error().display();
  // The header uses another scheme than Bearer, so there is no token to hand on, and for a GET
  // that is not an error.
  EXPECT_FALSE(pass->bearer);
  EXPECT_EQ(usage_queries_.load(), 0);
  // A POST needs the bearer.
  auto refused = gate(official(), {{"authorization", "Token opaque"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Codex official route requires a bearer token");
}

TEST_F(CodexOfficialGateTest, WeeklyUsageAboveTheThresholdRefusesWithOneQueryPerFreshReading) {
  usage_answers([] { return weekly_quota(99); });
  // The token and the account id together identify whose reading is stored. The last part of this
  // test changes only the id.
  const HeaderList headers{{"authorization", "Bearer tok"}, {"chatgpt-account-id", "ws-1"}};
  // The second round must be refused from the stored reading, with the same message and no further
  // query.
  for (int i = 0; i < 2; ++i) {
    auto refused = gate(official(), headers);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProxyErrorKind::CodexQuotaProtected);
    EXPECT_TRUE(refused.error().message.starts_with("每周 (weekly): 99.00% ≥ 98%"))
        << refused.error().message;
  }
  EXPECT_EQ(usage_queries_.load(), 1);
  // The auto-review model skips the gate, its token still kept for the usage headers.
  auto pass = gate(official(), headers, "POST", json::Value{{"model", "CODEX-AUTO-REVIEW"}});
  ASSERT_TRUE(pass);
  // Usage for this account is stored at 99, above the threshold, so a request with the ordinary
  // model would have been refused here.
  EXPECT_EQ(pass->bearer, "tok");
  // Another account (another key) is asked for on its own.
  usage_answers([] { return weekly_quota(10); });
  // The new answer of 10 is seen only because ws-2 has no stored reading. For ws-1 the stored 99
  // would still stand.
  EXPECT_TRUE(gate(official(), {{"authorization", "Bearer tok"}, {"chatgpt-account-id", "ws-2"}}));
  // One query for ws-1 and one for ws-2. The auto-review request in between added none.
  EXPECT_EQ(usage_queries_.load(), 2);
}

TEST_F(CodexOfficialGateTest, AUsageQuerySlowerThanFiveSecondsDoesNotFailTheRequest) {
  // The answer would refuse the request if the gate waited the full 7 seconds for it, so passing
  // shows that the wait was cut off first.
  usage_answers([] { return weekly_quota(100); }, std::chrono::seconds(7));
  auto pass = gate(official(), {{"authorization", "Bearer slow"}});
  ASSERT_TRUE(pass) << pass.error().display();
  EXPECT_EQ(pass->bearer, "slow");
  // The query was given up at the deadline, not left running behind the request.
  EXPECT_EQ(usage_ended_.load(), 1);
  // The reading without usage stands for the account meanwhile.
  auto stored = store_.get(codex_account_fingerprint("slow", std::nullopt));
  ASSERT_TRUE(stored);
  // The stored entry exists but has neither window. Unknown usage does not refuse, so it cannot
  // block the account.
  EXPECT_FALSE(stored->five_hour || stored->weekly);
}

TEST_F(CodexOfficialGateTest, ABoundCardPassesOnlyTheBoundLoginsSession) {
  // Gives the workspace id that belongs to the bound login. The request's chatgpt-account-id
  // header has to match it, and the id "gone" stands for a login that no longer exists.
  accounts_.codex_chatgpt_account_id = [](std::string id) -> awaitable<AccountResult<std::string>> {
    if (id == "gone") {
      co_return std::unexpected(std::string("账号不存在: gone"));
    }
    co_return std::string("ws-bound");
  };
  // Only one pair of account and token counts as the live login, so a wrong token can be tested
  // apart from a wrong workspace.
  accounts_.codex_live_login_holds_token = [](const std::string& account,
                                              const std::string& token) -> Result<bool> {
    return account == "acct" && token == "live-token";
  };
  // Usage stays far below the threshold, so the refusals below can only come from the session
  // check.
  usage_answers([] { return weekly_quota(1); });
  const std::string wrong = "当前 Codex 会话未加载所选 ChatGPT 账号，请重启 Codex 或新建会话后重试";
  // The workspace is right but the token is not the live one, which is what a session started
  // before the login changed would send.
  auto other_token =
      gate(official("acct"), {{"authorization", "Bearer old"}, {"chatgpt-account-id", "ws-bound"}});
  ASSERT_FALSE(other_token);
  EXPECT_EQ(other_token.error().message, wrong);
  // Here the token is right and the workspace is not. Both mismatches give the same message,
  // because the user has to do the same thing about either.
  auto other_account = gate(
      official("acct"), {{"authorization", "Bearer live-token"}, {"chatgpt-account-id", "ws-x"}});
  ASSERT_FALSE(other_account);
  EXPECT_EQ(other_account.error().message, wrong);
  // Both the token and the workspace match, which shows that the two refusals above were not
  // caused by the binding itself.
  EXPECT_TRUE(gate(official("acct"),
                   {{"authorization", "Bearer live-token"}, {"chatgpt-account-id", "ws-bound"}}));
  auto gone = gate(official("gone"), {{"authorization", "Bearer live-token"}});
  ASSERT_FALSE(gone);
  // The account lookup's own error text is kept behind a prefix, so the user can tell a missing
  // account from a wrong session.
  EXPECT_EQ(gone.error().message, "Codex OAuth 账号解析失败: 账号不存在: gone");
  // Without the accounts handle a bound card cannot be checked.
  ManagedAccounts none;
  // Calls the gate directly because gate() passes the fixture's accounts. The pointer is valid,
  // but none of the account functions have been filled in.
  auto missing =
      run(codex_official_gate(&none, official("acct"), {{"authorization", "Bearer live-token"}},
                              "POST", json::Value::object(), store_));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Codex OAuth 认证不可用（无 AppHandle）");
}

// Stands in for the Copilot account functions and notes which catalogue versions were asked for,
// so tests can check both the prepared session and the number of reads behind it.
class CopilotSessionTest : public RuntimeTest {
 protected:
  // The auto marker is a discount in the billing data. Without it the billing is left unset, which
  // is what makes the session look in a second catalogue.
  providers::CopilotModel model(std::string id, bool auto_marker) {
    providers::CopilotModel m;
    m.id = std::move(id);
    if (auto_marker) {
      models::CopilotModelBilling billing;
      billing.auto_discount = 0.1;
      m.billing = billing;
    }
    return m;
  }
  // Installs the token, catalogue and endpoint functions together, with only the catalogue's
  // answer chosen by the test, depending on the version asked for.
  void catalogue(std::function<std::expected<std::vector<providers::CopilotModel>,
                                             CopilotCatalogueError>(const std::string&)>
                     by_version) {
    accounts_.copilot_token =
        [](std::optional<std::string> bound) -> awaitable<AccountResult<AccountToken>> {
      // An empty optional does not equal the text, so an unbound call falls through to the default
      // account below.
      if (bound == "broken") {
        co_return std::unexpected(std::string("GitHub 令牌无效或已过期"));
      }
      co_return AccountToken{bound.value_or("gh-default"), "cop-token"};
    };
    accounts_.copilot_models = [this, by_version](std::string, std::string version)
        -> awaitable<std::expected<std::vector<providers::CopilotModel>, CopilotCatalogueError>> {
      // Noted before the answer is made, so a read that fails is listed too, and the list keeps
      // the order of the requests.
      versions_.push_back(version);
      co_return by_version(version);
    };
    accounts_.copilot_api_endpoint = [](std::string) -> awaitable<std::string> {
      co_return std::string("https://api.individual.githubcopilot.com");
    };
  }
  ManagedAccounts accounts_;
  std::vector<std::string> versions_;
};

TEST_F(CopilotSessionTest, AskesTheCliCatalogueWhenNoModelCarriesTheAutoMarker) {
  catalogue([this](const std::string& version)
                -> std::expected<std::vector<providers::CopilotModel>, CopilotCatalogueError> {
    // The first version asked for has no marked model; any other version gets a list that includes
    // one.
    if (version == "2025-10-01") {
      return std::vector{model("gpt-5", false)};
    }
    return std::vector{model("gpt-5", false), model("auto", true)};
  });
  bool unauthorized = false;
  auto session = run(prepare_copilot_session(&accounts_, std::nullopt, &unauthorized));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(versions_, (std::vector<std::string>{"2025-10-01", "2026-08-01"}));
  EXPECT_EQ(session->account_id, "gh-default");
  EXPECT_EQ(session->token, "cop-token");
  // The first catalogue held one model and the second two, so a size of 2 shows that the second
  // list replaced the first and was not appended to it.
  EXPECT_EQ(session->models.size(), 2u);
  EXPECT_EQ(session->api_endpoint, "https://api.individual.githubcopilot.com");
  EXPECT_FALSE(unauthorized);

  // With the marker in the first answer, one catalogue read.
  versions_.clear();
  catalogue([this](const std::string&)
                -> std::expected<std::vector<providers::CopilotModel>, CopilotCatalogueError> {
    return std::vector{model("auto", true)};
  });
  ASSERT_TRUE(run(prepare_copilot_session(&accounts_, "gh-1", &unauthorized)));
  EXPECT_EQ(versions_, (std::vector<std::string>{"2025-10-01"}));
}

TEST_F(CopilotSessionTest, FailuresOfTheTokenAndTheCatalogue) {
  // The first version fails as unauthorized and the others as a plain network error, so the 401
  // below has to come from the first read.
  catalogue([](const std::string& version)
                -> std::expected<std::vector<providers::CopilotModel>, CopilotCatalogueError> {
    if (version == "2025-10-01") {
      return std::unexpected(CopilotCatalogueError{"Copilot 模型列表未授权", true});
    }
    return std::unexpected(CopilotCatalogueError{"network down", false});
  });
  bool unauthorized = false;
  auto token = run(prepare_copilot_session(&accounts_, "broken", &unauthorized));
  ASSERT_FALSE(token);
  // A token failure is an authentication error with its own prefix, which keeps it apart from an
  // unauthorized answer by the catalogue.
  EXPECT_EQ(token.error().kind, ProxyErrorKind::AuthError);
  EXPECT_EQ(token.error().message, "GitHub Copilot authentication failed: GitHub 令牌无效或已过期");

  auto denied = run(prepare_copilot_session(&accounts_, std::nullopt, &unauthorized));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, ProxyErrorKind::UpstreamError);
  // The unauthorized catalogue answer becomes an upstream error with status 401, and the flag
  // tells the caller about it separately from the error.
  EXPECT_EQ(denied.error().status, 401);
  EXPECT_TRUE(unauthorized);

  catalogue([](const std::string&)
                -> std::expected<std::vector<providers::CopilotModel>, CopilotCatalogueError> {
    return std::unexpected(CopilotCatalogueError{"network down", false});
  });
  // The denied call above set the flag, so it is cleared here to let the last check show that a
  // network failure leaves it false.
  unauthorized = false;
  auto failed = run(prepare_copilot_session(&accounts_, std::nullopt, &unauthorized));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProxyErrorKind::ForwardFailed);
  EXPECT_EQ(failed.error().message, "Copilot catalogue lookup failed: network down");
  EXPECT_FALSE(unauthorized);
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
