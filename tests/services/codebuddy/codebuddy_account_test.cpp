// CodeBuddy accounts in a temporary auth folder: reading the sign-in file, the sign-in lock,
// the switch, restore and cancel of the add-account flow, the import and live status; and the
// quota: credentials, the site rule, the envelope and parsers, and the billing requests against
// an HTTPS service on loopback trusted through a test authority.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/scoped_temp_home.hpp"
#include "services/file_fixture.hpp"
#include "platform/credential_store.hpp"
#include "proxy/http_client.hpp"
#include "proxy/proxy_fixture.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "services/accounts/codebuddy/account.hpp"
#include "services/accounts/codebuddy/quota.hpp"
#include "services/accounts/codebuddy/signin.hpp"
#include "services/tls_service.hpp"

namespace tallowby::services::accounts::codebuddy {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::http_answer;

using tallowby::testing::read_file;
using tallowby::testing::put_file;

std::string sign_in(const std::string& uid, const std::string& token,
                    const std::string& extra_auth = "", const std::string& domain = "codebuddy.cn") {
  return R"({"auth":{"accessToken":")" + token + R"(","refreshToken":"r-)" + token +
         R"(","domain":")" + domain + "\"" + extra_auth + R"(},"account":{"uid":")" + uid +
         R"(","nickname":"N)" + uid + R"("}})";
}

class CodebuddyAccounts : public ::testing::Test {
 protected:
  CodebuddyAccounts() {
    state = new_codebuddy_account_state(home.path() / "app", home.path() / "auth", keys);
    state->lock_timings = {std::chrono::seconds(10), std::chrono::milliseconds(400),
                           std::chrono::milliseconds(20)};
  }
  fs::path file() const { return state->auth_dir / kSignInFile; }
  fs::path marker() const { return state->auth_dir / kLoggedOutMarker; }
  fs::path lock() const { return state->auth_dir / kSignInLock; }

  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  std::shared_ptr<platform::FakeCredentialStore> keys =
      std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<CodebuddyAccountState> state;
};

TEST_F(CodebuddyAccounts, SignInFileOutcomes) {
  struct Case {
    const char* content;
    int kind;  // variant index: 0 none, 1 logged out, 2 signed in, 3 unrecognised
    const char* uid;
  };
  const Case cases[] = {
      {" \n\t ", 0, ""},
      {"null", 3, ""},
      {"[1]", 3, ""},
      {"not json", 3, ""},
      {R"({"$wbEncrypted":"x","auth":{},"account":{}})", 3, ""},
      {R"({"auth":{"$wbEncrypted":1,"accessToken":"a","refreshToken":"b"},"account":{"uid":"1"}})",
       3, ""},
      {R"({"auth":{"accessToken":"a","refreshToken":"b"},"account":{"$wbEncrypted":1,"uid":"1"}})",
       3, ""},
      {R"({"auth":{"accessToken":"a","refreshToken":"b","x":{"$wbEncrypted":1}},"account":{"uid":"1"}})",
       2, "1"},
      {R"({"auth":{"accessToken":"a","refreshToken":"b"},"account":{"uid":12345}})", 2, "12345"},
      {R"({"auth":{"accessToken":"a","refreshToken":"b"},"account":{"uid":" 42 "}})", 2, "42"},
      {R"({"auth":{"accessToken":"a","refreshToken":"b"},"account":{"uid":"   "}})", 3, ""},
      {R"({"auth":{"accessToken":" ","refreshToken":"b"},"account":{"uid":"1"}})", 3, ""},
  };
  for (const auto& c : cases) {
    put_file(file(), c.content);
    CodebuddyLogin login = read_codebuddy_login(*state);
    ASSERT_EQ(login.index(), static_cast<std::size_t>(c.kind)) << c.content;
    if (auto* s = std::get_if<CodebuddySignIn>(&login)) {
      EXPECT_EQ(s->uid, c.uid) << c.content;
      EXPECT_EQ(s->raw, c.content);
    }
    if (auto* u = std::get_if<Unrecognized>(&login)) {
      EXPECT_EQ(u->bytes, c.content);
    }
  }
  fs::remove(file());
  EXPECT_TRUE(std::holds_alternative<NoSignIn>(read_codebuddy_login(*state)));
  put_file(file(), sign_in("7", "t"));
  put_file(marker(), "x");
  EXPECT_TRUE(std::holds_alternative<LoggedOut>(read_codebuddy_login(*state)));
}

TEST_F(CodebuddyAccounts, RefreshExpiryTimes) {
  struct Case {
    const char* auth;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {R"("refreshExpiresAt":"2026-01-01T00:00:00Z")", 1767225600000},
      {R"("refreshExpiresAt":"2026-01-01 08:00:00+08:00")", 1767225600000},
      {R"("refreshExpiresAt":1.7e9)", 1700000000000},
      {R"("refreshExpiresAt":1700000000000)", 1700000000000},
      {R"("refreshExpiresAt":"1700000000")", 1700000000000},
      {R"("refreshExpiresAt":0,"lastRefreshTime":1700000000,"refreshExpiresIn":60)",
       1700000060000},
      {R"("refreshExpiresAt":-5)", std::nullopt},
      {R"("lastRefreshTime":"2026-01-01T00:00:00Z","refreshExpiresIn":"0")", std::nullopt},
  };
  for (const auto& c : cases) {
    put_file(file(), sign_in("1", "t", std::string(",") + c.auth));
    auto login = read_codebuddy_login(*state);
    ASSERT_TRUE(std::holds_alternative<CodebuddySignIn>(login)) << c.auth;
    EXPECT_EQ(std::get<CodebuddySignIn>(login).refresh_expires_at, c.ms) << c.auth;
  }
}

TEST_F(CodebuddyAccounts, StaleLockIsClearedFreshLockMakesTheCallerWaitAndFail) {
  fs::create_directories(lock());
  ASSERT_TRUE(tallowby::testing::age_file(lock(), std::chrono::seconds(11)));
  {
    auto held = lock_codebuddy_sign_in(state->auth_dir, state->lock_timings);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_TRUE(fs::is_directory(lock()));
  }
  EXPECT_FALSE(fs::exists(lock()));  // released

  fs::create_directories(lock());
  ASSERT_TRUE(tallowby::testing::age_file(lock(), std::chrono::seconds(3)));
  const auto start = std::chrono::steady_clock::now();
  auto refused = lock_codebuddy_sign_in(state->auth_dir, state->lock_timings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "codebuddy.account.locked");
  EXPECT_GE(std::chrono::steady_clock::now() - start, state->lock_timings.wait_limit);
  fs::remove(lock());

  // A lock taken as a file counts as held too.
  put_file(lock(), "");
  EXPECT_FALSE(lock_codebuddy_sign_in(state->auth_dir, state->lock_timings));
}

TEST_F(CodebuddyAccounts, LockCreatesAMissingAuthFolder) {
  fs::path nested = home.path() / "missing" / "auth";
  auto held = lock_codebuddy_sign_in(nested, state->lock_timings);
  ASSERT_TRUE(held);
  EXPECT_TRUE(fs::is_directory(nested / kSignInLock));
}

TEST_F(CodebuddyAccounts, SwitchKeepsTheAccountLeftAndWritesTheTarget) {
  put_file(file(), sign_in("b", "old-b"));
  ASSERT_TRUE(import_current_codebuddy_account(*state));
  put_file(file(), sign_in("a", "token-a"));
  ASSERT_TRUE(import_current_codebuddy_account(*state));
  // CodeBuddy refreshed A's token, and shows its own logged-out marker.
  const std::string refreshed = sign_in("a", "token-a2");
  put_file(file(), refreshed);
  put_file(marker(), "codebuddy's own");

  auto switched = switch_codebuddy_account(*state, "b@codebuddy.cn");
  // The marker made the current sign-in read as logged out: nothing kept, B written.
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(read_file(file()), sign_in("b", "old-b"));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(lock()));

  put_file(file(), refreshed);
  ASSERT_TRUE(switch_codebuddy_account(*state, "b@codebuddy.cn"));
  EXPECT_EQ(*state->store.accounts.at("a@codebuddy.cn").raw.plain, refreshed);

  // Already signed in with the target: nothing written.
  const auto before = fs::last_write_time(file());
  ASSERT_TRUE(switch_codebuddy_account(*state, "b@codebuddy.cn"));
  EXPECT_EQ(fs::last_write_time(file()), before);

  auto missing = switch_codebuddy_account(*state, "nobody@");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "找不到这个 CodeBuddy 账号: nobody@");
}

TEST_F(CodebuddyAccounts, SwitchRefusesExpiredAccountsAndUnrecognisedSignIns) {
  put_file(file(), sign_in("e", "t", R"(,"refreshExpiresAt":1000000)"));
  ASSERT_TRUE(import_current_codebuddy_account(*state));
  put_file(file(), sign_in("f", "t"));
  ASSERT_TRUE(import_current_codebuddy_account(*state));
  auto expired = switch_codebuddy_account(*state, "e@codebuddy.cn");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().key, "codebuddy.account.expired");

  const std::string sealed = R"({"$wbEncrypted":"abc"})";
  put_file(file(), sealed);
  auto refused = switch_codebuddy_account(*state, "f@codebuddy.cn");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "codebuddy.account.unrecognized");
  EXPECT_EQ(read_file(file()), sealed);
  auto stash = store::load_stash(*keys, state->app_dir / store::kStashFileName);
  ASSERT_EQ(stash.store.entries.size(), 1u);
  EXPECT_EQ(stash.store.entries[0]["raw"], sealed);
}

TEST_F(CodebuddyAccounts, ImportOfBadFilesWritesNoAccount) {
  put_file(file(), "not json at all");
  auto r = import_current_codebuddy_account(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "codebuddy.account.unrecognized");
  EXPECT_FALSE(fs::exists(state->app_dir / store::kStoreFileName));
  put_file(marker(), "m");
  put_file(file(), sign_in("1", "t"));
  auto out = import_current_codebuddy_account(*state);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().key, "codebuddy.account.not_logged_in");
}

TEST_F(CodebuddyAccounts, ImportAndLiveStatusFollowTheFile) {
  put_file(file(), sign_in("u1", "t1"));
  auto live = read_codebuddy_live_status(*state);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, CodebuddyLiveState::Uncollected);
  EXPECT_EQ(live->account_id, "u1@codebuddy.cn");
  auto first = import_current_codebuddy_account(*state);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_default);
  EXPECT_EQ(first->login, "Nu1");
  auto again = import_current_codebuddy_account(*state);
  EXPECT_EQ(again->authenticated_at, first->authenticated_at);
  put_file(file(), sign_in("u1", "t2"));
  live = read_codebuddy_live_status(*state);
  EXPECT_EQ(live->state, CodebuddyLiveState::Collected);
  EXPECT_EQ(*state->store.accounts.at("u1@codebuddy.cn").raw.plain, sign_in("u1", "t2"));
}

TEST_F(CodebuddyAccounts, RestoreRemovesOnlyOurMarkerAndCancelKeepsAFailedFlow) {
  put_file(file(), sign_in("1", "t"));
  auto stamp = mark_codebuddy_logged_out(*state, sign_in("1", "t"));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(read_file(marker()), *stamp);
  EXPECT_EQ(read_file(state->app_dir / kLoginMarkerFile), *stamp);
  EXPECT_EQ(stamp->size(), 24u);  // 2026-12-16T12:34:56.789Z

  EXPECT_FALSE(*restore_codebuddy_login(state->auth_dir, "someone else's", state->lock_timings));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(*restore_codebuddy_login(state->auth_dir, *stamp, state->lock_timings));
  EXPECT_FALSE(fs::exists(marker()));

  EXPECT_FALSE(*cancel_codebuddy_login(*state, "unknown"));
  // A marker that cannot be read (a folder stands there) fails the cancel; the flow stays.
  fs::create_directories(marker() / "inner");
  state->pending["dev"] = PendingLogin{state->auth_dir, "stamp"};
  EXPECT_FALSE(cancel_codebuddy_login(*state, "dev"));
  EXPECT_TRUE(state->pending.contains("dev"));
  fs::remove_all(marker());
  put_file(marker(), "stamp");
  EXPECT_TRUE(*cancel_codebuddy_login(*state, "dev"));
  EXPECT_FALSE(state->pending.contains("dev"));
  EXPECT_FALSE(fs::exists(state->app_dir / kLoginMarkerFile));
}

// The add-account flow's poll takes CodeBuddy's sign-in as new only when it is another login: the
// same account in the same session with a refreshed token is still the old one; a new session of
// it is new.
TEST_F(CodebuddyAccounts, SignInPollTakesANewSessionAndNotARefreshedToken) {
  const std::string session_1 = R"(,"sessionState":"s1")";
  put_file(file(), sign_in("u1", "t1", session_1));
  auto started = start_codebuddy_signin(*state, [] { return Status{}; });
  ASSERT_TRUE(started) << started.error().display();
  const std::string flow = started->device_code;
  const auto poll = [&] {
    auto polled = poll_codebuddy_signin(*state, flow);
    EXPECT_TRUE(polled) << polled.error().display();
    return polled ? *polled : std::nullopt;
  };
  EXPECT_FALSE(poll());  // signed out for the flow
  fs::remove(marker());
  put_file(file(), sign_in("u1", "t2", session_1));
  EXPECT_FALSE(poll());
  put_file(file(), sign_in("u1", "t3", R"(,"sessionState":"s2")"));
  auto account = poll();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->id, "u1@codebuddy.cn");
}

// ---- quota ----------------------------------------------------------------------------------------

TEST(CodebuddyQuotaRules, SiteRule) {
  core::ServiceEndpoints e;
  struct Case {
    std::optional<std::string> domain;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"CodeBuddy.CN.", "https://codebuddy.cn"},
      {" www.codebuddy.ai ", "https://www.codebuddy.ai"},
      {"evilcodebuddy.cn", std::nullopt},
      {"codebuddy.cn/x", std::nullopt},
      {"codebuddy.cn:8443", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codebuddy_quota_base_url(c.domain, e), c.origin) << c.domain.value_or("<none>");
  }
  EXPECT_EQ(codebuddy_known_sites(e).size(), 7u);
}

TEST(CodebuddyQuotaRules, EnvelopesAndParsers) {
  struct Case {
    const char* body;
    std::optional<double> total;  // none: an error
    const char* error;
  };
  const Case personal[] = {
      {R"({"code":0,"data":null})", std::nullopt, "CodeBuddy 没有返回额度"},
      {R"({"code":401,"msg":""})", std::nullopt, "code 401"},
      {R"({"code":7,"message":"denied"})", std::nullopt, "denied"},
      {"<html>", std::nullopt, "CodeBuddy 返回的内容认不出"},
      {R"({"code":1.5,"data":{}})", 0, ""},
      {R"({"code":"3","data":{"Packages":[{"CycleTotalCapacity":100},{"CycleTotalCapacity":"50"},{"CycleTotalCapacity":-5}]}})",
       150, ""},
  };
  for (const auto& c : personal) {
    auto f = parse_codebuddy_personal_quota(c.body);
    if (c.total) {
      ASSERT_TRUE(f) << c.body;
      EXPECT_EQ(f->total, *c.total);
    } else {
      ASSERT_FALSE(f) << c.body;
      EXPECT_EQ(f.error(), c.error);
    }
  }
  const std::int64_t now = 1'700'000'000'000;
  auto unlimited = parse_codebuddy_enterprise_quota(
      R"({"code":0,"data":{"limit_num":-1,"cycleEndTime":1700000100000}})", now);
  ASSERT_TRUE(unlimited);
  EXPECT_TRUE(unlimited->unlimited);
  EXPECT_EQ(unlimited->total, 0);
  ASSERT_TRUE(unlimited->expiries);
  EXPECT_TRUE(unlimited->expiries->empty());
  auto limited = parse_codebuddy_enterprise_quota(
      R"({"code":0,"data":{"limitNum":"100","credit":30,"cycle_end_time":"2023-11-15 08:00:00"}})",
      now);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->remaining, 70);
  ASSERT_EQ(limited->expiries->size(), 1u);
  EXPECT_EQ((*limited->expiries)[0].expires_at, 1700006400000);  // 00:00 UTC
  auto over = parse_codebuddy_enterprise_quota(R"({"code":0,"data":{"limit_num":10,"used_num":30}})",
                                               now);
  EXPECT_EQ(over->remaining, 0);
}

TEST(CodebuddyQuotaRules, QuotaJsonHasAllTwelveKeys) {
  auto v = models::to_value(codebuddy_quota_failure(CredentialStatus::Expired, "x"));
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(v["credentialStatus"], "expired");
  EXPECT_TRUE(v["planName"].is_null());
  EXPECT_TRUE(v["expiries"].is_null());
  EXPECT_EQ(normalise_quota_language(std::string("ZH-tw")), "zh");
  EXPECT_EQ(normalise_quota_language(std::string("e")), "en");
  EXPECT_EQ(normalise_quota_language(std::nullopt), "zh");
}

class CodebuddyBilling : public proxy::testing::RuntimeTest {
 protected:
  CodebuddyBilling() {
    state = new_codebuddy_account_state(home.path() / "app", home.path() / "auth", keys);
    env.client = client;
    env.endpoints.codebuddy_site_cn = "127.0.0.1";
    env.endpoints.codebuddy_billing_port = service.origin().substr(service.origin().rfind(':') + 1);
  }
  void store_account(const std::string& extra_auth = "", const std::string& account_extra = "") {
    std::string raw = R"({"auth":{"accessToken":"secret-token","refreshToken":"r","domain":"127.0.0.1")" +
                      extra_auth + R"(},"account":{"uid":"u")" + account_extra + "}}";
    put_file(state->auth_dir / kSignInFile, raw);
    ASSERT_TRUE(import_current_codebuddy_account(*state));
  }
  CodebuddyQuota quota(std::optional<std::string> lang = std::nullopt, bool force = false) {
    auto r = run(codebuddy_account_quota(state, env, "u@127.0.0.1", std::move(lang), force));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : CodebuddyQuota{};
  }

  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env_home{"TALLOWBY_TEST_HOME", home.path().string()};
  std::shared_ptr<platform::FakeCredentialStore> keys =
      std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<CodebuddyAccountState> state;
  tallowby::testing::Pki pki = tallowby::testing::make_pki();
  std::unique_ptr<proxy::raw_client::TlsRoots> roots = proxy::raw_client::TlsRoots::only(pki.ca_pem);
  tallowby::testing::TlsService service{rt_, pki};
  std::shared_ptr<proxy::HttpClient> client = std::make_shared<proxy::HttpClient>(
      rt_, proxy::HttpClientOptions{.tls_roots = roots.get()});
  CodebuddyBillingEnv env;
};

constexpr const char* kSummary =
    R"({"code":0,"data":{"SubscriptionPackageName":" Pro ","IsPaidUser":true,"Packages":[
      {"PackageCode":"TCACA_code_008_cfWoLwvjU4","CycleTotalCapacity":100,"CycleRemainCapacity":60,"CycleUsedCapacity":40},
      {"PackageCode":"TCACA_code_002_AkiJS3ZHF5","CycleTotalCapacity":"50"}]}})";

TEST_F(CodebuddyBilling, PersonalQuotaWithExpiriesIsCachedPerLanguage) {
  store_account();
  service.route("/billing/meter/get-user-resource-summary", http_answer(200, "OK", kSummary));
  service.route("/billing/meter/get-user-resource-free-packages",
                http_answer(200, "OK",
                            R"({"code":0,"data":{"Accounts":[{"ResourceId":"r1","CapacitySizePrecise":10,"CapacityRemainPrecise":4,"ExpiredTime":"2100-01-01 00:00:00"}]}})"));
  service.route("/billing/meter/get-user-resource-paid-packages", http_answer(500, "Oops", "{}"));
  CodebuddyQuota q = quota();
  EXPECT_TRUE(q.success);
  EXPECT_EQ(q.plan_name, "Pro");
  EXPECT_EQ(q.total, 150);
  ASSERT_TRUE(q.expiries);  // the failed paid query leaves the free one's entries
  ASSERT_EQ(q.expiries->size(), 1u);
  EXPECT_EQ((*q.expiries)[0].credits, 4);
  EXPECT_NE(service.last_head().find("Accept-Language: zh"), std::string::npos);
  const int asked = service.requests();
  EXPECT_EQ(asked, 3);
  quota("zh-CN");
  EXPECT_EQ(service.requests(), asked);  // cached
  quota("fr");
  EXPECT_EQ(service.requests(), asked + 3);  // its own entry
  EXPECT_NE(service.last_head().find("Accept-Language: en"), std::string::npos);
  quota(std::nullopt, true);
  EXPECT_EQ(service.requests(), asked + 6);
}

TEST_F(CodebuddyBilling, BodyCapUnauthorisedAndExpiredSignIns) {
  store_account(R"(,"expiresAt":"2999-01-01T00:00:00Z")", R"(,"enterpriseId":"ent")");
  std::string big(256 * 1024, ' ');
  const std::string reply = R"({"code":0,"data":{"limit_num":5}})";
  big.replace(0, reply.size(), reply);
  service.route("/v2/billing/meter/get-enterprise-user-usage", http_answer(200, "OK", big));
  CodebuddyQuota ok = quota(std::nullopt, true);
  EXPECT_TRUE(ok.success) << ok.error.value_or("");
  EXPECT_TRUE(ok.enterprise);
  EXPECT_EQ(service.requests(), 1);  // no expiry requests for enterprises
  service.route("/v2/billing/meter/get-enterprise-user-usage", http_answer(200, "OK", big + " "));
  CodebuddyQuota too_big = quota(std::nullopt, true);
  EXPECT_FALSE(too_big.success);
  EXPECT_EQ(too_big.error, "CodeBuddy 返回的内容太大");
  service.route("/v2/billing/meter/get-enterprise-user-usage", http_answer(401, "No", "{}"));
  CodebuddyQuota expired = quota(std::nullopt, true);
  EXPECT_EQ(expired.credential_status, CredentialStatus::Expired);
  EXPECT_EQ(expired.error, "CodeBuddy 登录已失效");
  EXPECT_NE(service.last_head().find("X-Enterprise-Id: ent"), std::string::npos);

  store_account(R"(,"refreshExpiresAt":1000)");
  const int asked = service.requests();
  CodebuddyQuota lapsed = quota(std::nullopt, true);
  EXPECT_EQ(lapsed.credential_status, CredentialStatus::Expired);
  EXPECT_EQ(lapsed.error, "CodeBuddy 登录已过期");
  EXPECT_EQ(service.requests(), asked);
}

}  // namespace
}  // namespace tallowby::services::accounts::codebuddy
