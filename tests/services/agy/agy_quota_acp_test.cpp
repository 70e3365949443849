#include <signal.h>
#include <gtest/gtest.h>

#include "agy_fixture.hpp"
#include "eventually.hpp"
#include "fake_agy.hpp"
#include "services/accounts/agy/acp_login.hpp"
#include "services/accounts/agy/flows.hpp"
#include "services/accounts/agy/quota.hpp"
#include "services/accounts/agy/switch.hpp"

namespace tallowby::services::accounts::agy_account::testing {
namespace {

using tallowby::testing::ScopedEnv;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int line_count(const std::filesystem::path& p) {
  const std::string text = read_file(p);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

constexpr const char* kGoodReport =
    R"({"status":"SUCCESS","command":{"data":{"groups":[{"buckets":[)"
    R"({"id":"3p-weekly","remaining_fraction":0.5},)"
    R"({"id":"gemini-weekly","remaining_fraction":0.25,"reset_time":"2027-01-01T00:00:00Z"},)"
    R"({"id":"3p-5h","remaining_fraction":1.5},)"
    R"({"id":"mystery","remaining_fraction":0.1},)"
    R"({"id":"gemini-5h","remaining_fraction":-0.2},)"
    R"({"id":"gemini-argon-wtu-weekly"}]}]}}})";

// ---- the usage report -------------------------------------------------------------------------

TEST(AgyQuotaReport, GoodReportGivesSortedClampedTiers) {
  AgyUsageRun run;
  run.stdout_text = std::string("\n  ") + kGoodReport + "\n";
  auto quota = finish_agy_quota(run);
  ASSERT_TRUE(quota);
  ASSERT_TRUE(quota->success);
  std::vector<std::pair<std::string, double>> tiers;
  for (const auto& t : quota->tiers) {
    tiers.emplace_back(t.name, t.utilization);
  }
  const std::vector<std::pair<std::string, double>> want = {
      {"agy_gemini_five_hour", 100},
      {"agy_gemini_weekly", 75},
      {"agy_third_party_five_hour", 0},
      {"agy_third_party_weekly", 50}};
  EXPECT_EQ(tiers, want);
  EXPECT_EQ(quota->tiers[1].resets_at, "2027-01-01T00:00:00Z");
}

TEST(AgyQuotaReport, AnythingButAGoodReportAsksToSignIn) {
  const std::string lower = std::string(kGoodReport).replace(11, 7, "success");
  struct Case {
    std::string what;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"lower-case status", 0, lower},
      {"banner before the JSON", 0, std::string("agy 1.2\n") + kGoodReport},
      {"unknown buckets only", 0,
       R"({"status":"SUCCESS","command":{"data":{"groups":[{"buckets":[{"id":"x","remaining_fraction":1}]}]}}})"},
      {"a value of the wrong type", 0,
       R"({"status":"SUCCESS","command":{"data":{"groups":{}}}})"},
      {"non-zero exit", 3, kGoodReport},
  };
  for (const auto& c : cases) {
    AgyUsageRun run;
    run.status = c.status;
    run.stdout_text = c.out;
    auto quota = finish_agy_quota(run);
    ASSERT_TRUE(quota) << c.what;
    EXPECT_FALSE(quota->success) << c.what;
    EXPECT_EQ(quota->error, "Antigravity did not return quota. Sign in with agy and try again.")
        << c.what;
  }
  AgyUsageRun timed_out;
  timed_out.end = AgyUsageRun::End::TimedOut;
  EXPECT_EQ(finish_agy_quota(timed_out).error(), "Antigravity quota query timed out");
}

TEST(AgyQuotaReport, CredentialCheck) {
  auto text = [](const json::Value& v) {
    return Result<std::optional<std::string>>(json::dump_compact(v));
  };
  const std::string past = "2000-01-01T00:00:00Z";
  struct Case {
    std::string what;
    Result<std::optional<std::string>> read;
    std::optional<std::string> message;  // none: usable
  };
  const std::string sign_in = "Sign in with Antigravity before checking quota.";
  const Case cases[] = {
      {"refresh token", text({{"token", {{"refresh_token", "r"}}}}), std::nullopt},
      {"access token, no expiry", text({{"token", {{"refresh_token", ""}, {"access_token", "a"}}}}),
       std::nullopt},
      {"access token, past expiry", text({{"token", {{"access_token", "a"}, {"expiry", past}}}}),
       sign_in},
      {"access token, numeric expiry", text({{"token", {{"access_token", "a"}, {"expiry", 5}}}}),
       sign_in},
      {"nothing stored", Result<std::optional<std::string>>(std::nullopt), sign_in},
      {"unreadable store", fail(AppError::message("locked")),
       "Could not read the Antigravity sign-in. Check keychain access and try again."},
  };
  for (const auto& c : cases) {
    auto quota = load_agy_quota_credentials(c.read);
    EXPECT_EQ(quota.has_value(), c.message.has_value()) << c.what;
    if (quota && c.message) {
      EXPECT_EQ(quota->error, c.message) << c.what;
    }
  }
}

// ---- the cached live query --------------------------------------------------------------------

class AgyQuotaTest : public AgyStateTest {
 protected:
  AgyQuotaTest() {
    agy_ = write_fake_agy(dir_.path());
    std::ofstream(report_) << kGoodReport;
    quota_env_.find_agy = [this] { return std::optional<std::filesystem::path>(agy_); };
    quota_env_.gateway_enabled = [this] { return gateway_.load(); };
    quota_env_.home = dir_.path();
    rebuild();
    store_account("a", signin("a", "a@example.com", "rt-a"));
    store_account("b", signin("b", "b@example.com", "rt-b"));
    agy_holds(signin("a", "a@example.com", "rt-a"));
  }
  int runs() const { return std::filesystem::exists(log_) ? line_count(log_) : 0; }

  std::filesystem::path agy_;
  std::filesystem::path report_ = dir_.path() / "report.json";
  std::filesystem::path log_ = dir_.path() / "agy.log";
  std::atomic<bool> gateway_{false};
  ScopedEnv log_env_{"FAKE_AGY_LOG", log_.string()};
  ScopedEnv report_env_{"FAKE_AGY_REPORT", report_.string()};
  ScopedEnv no_ssh_{"SSH_TTY", std::nullopt};
  ScopedEnv no_ssh2_{"SSH_CONNECTION", std::nullopt};
  ScopedEnv no_ssh3_{"SSH_CLIENT", std::nullopt};
};

TEST_F(AgyQuotaTest, TwoCallsShareOneRunUnlessForcedAndTheQuotaIsRecorded) {
  auto first = run(query_agy_quota_cached(*state_, std::nullopt, false, kQuotaTtl));
  ASSERT_TRUE(first.outcome) << first.outcome.error();
  EXPECT_TRUE(first.outcome->success);
  auto second = run(query_agy_quota_cached(*state_, std::string("a"), false, kQuotaTtl));
  ASSERT_TRUE(second.outcome);
  EXPECT_EQ(runs(), 1);
  auto forced = run(query_agy_quota_cached(*state_, std::string("a"), true, kQuotaTtl));
  ASSERT_TRUE(forced.outcome);
  EXPECT_EQ(runs(), 2);
  EXPECT_NE(store_text().find("agy_gemini_weekly"), std::string::npos);
  // Another account answers its stored quota (none: the empty one) without a run.
  auto other = run(query_agy_quota_cached(*state_, std::string("b"), false, kQuotaTtl));
  ASSERT_TRUE(other.outcome);
  EXPECT_EQ(other.outcome->credential_status, models::CredentialStatus::NotFound);
  EXPECT_EQ(runs(), 2);
}

TEST_F(AgyQuotaTest, AGatewayNeverRunsAgy) {
  gateway_ = true;
  auto answer = run(query_agy_quota_cached(*state_, std::string("a"), true, kQuotaTtl));
  ASSERT_TRUE(answer.outcome);
  EXPECT_TRUE(answer.gateway);
  EXPECT_FALSE(answer.outcome->success);
  auto live = run(query_agy_quota(*state_));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->credential_status, models::CredentialStatus::NotFound);
  EXPECT_EQ(runs(), 0);
}

TEST_F(AgyQuotaTest, ASwitchDuringTheRunIsNeitherCachedNorRecorded) {
  // agy's sign-in changes to account b while the query looks agy up.
  state_->quota_env.find_agy = [this] {
    agy_holds(signin("b", "b@example.com", "rt-b"));
    return std::optional<std::filesystem::path>(agy_);
  };
  auto answer = run(query_agy_quota_cached(*state_, std::string("a"), false, kQuotaTtl));
  ASSERT_TRUE(answer.outcome);
  EXPECT_FALSE(answer.outcome->success);  // a's stored quota: none yet
  EXPECT_FALSE(state_->quota_cache);
  EXPECT_EQ(store_text().find("last_quota"), std::string::npos);
}

TEST_F(AgyQuotaTest, AHangingAgyDiesWithItsGroupAtTheTimeLimit) {
  ScopedEnv hang("FAKE_AGY_MODE", "hang");
  state_->quota_env.timeout = std::chrono::milliseconds(1500);
  auto answer = run(query_agy_quota(*state_));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Antigravity quota query timed out");
  const int grandchild = std::stoi(read_file(log_.string() + ".pid"));
  EXPECT_TRUE(tallowby::testing::eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST_F(AgyQuotaTest, FileTokenStorageSkipsTheCredentialCheck) {
  items_->fail_reads("locked");
  auto checked = run(query_agy_quota(*state_));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->error,
            "Could not read the Antigravity sign-in. Check keychain access and try again.");
  EXPECT_EQ(runs(), 0);
  ScopedEnv ssh("SSH_TTY", "");
  auto direct = run(query_agy_quota(*state_));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->success);
  EXPECT_EQ(runs(), 1);
}

// ---- link and paste ---------------------------------------------------------------------------

constexpr const char* kHost = "accounts.google.com";
constexpr const char* kCallback = "https://antigravity.google/oauth-callback";

std::string link(const std::string& query, const std::string& tail = "") {
  return "https://accounts.google.com/o/oauth2/auth?" + query + tail;
}
const std::string kRedirect = "redirect_uri=https%3A%2F%2Fantigravity.google%2Foauth-callback";

TEST(AgySignInLink, OnlyTheGoogleSignInPageOfThisCallbackCounts) {
  const std::string good = "response_type=code&" + kRedirect + "&state=abc&client_id=x";
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {"  " + link(good) + "  ", true},
      {link(good, "#frag"), false},
      {"https://accounts.google.com:443/o/oauth2/auth?" + good, false},
      {"https://user@accounts.google.com/o/oauth2/auth?" + good, false},
      {"https://evil.example/o/oauth2/auth?" + good, false},
      {"http://accounts.google.com/o/oauth2/auth?" + good, false},
      {link(good + "&state=two"), false},
      {link("response_type=code&" + kRedirect), false},
      {link("response_type=token&" + kRedirect + "&state=s"), false},
      {link("response_type=code&redirect_uri=https%3A%2F%2Fantigravity.google%2Foauth-callback%2F"
            "&state=s"),
       false},
      {link("response_type=code&" + kRedirect + "&state=" + std::string(512, 's')), true},
      {link("response_type=code&" + kRedirect + "&state=" + std::string(513, 's')), false},
      {link("response_type=code&" + kRedirect + "&state=a+b"), false},
      {"open " + link(good), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_agy_sign_in_link(c.line, kHost, kCallback).has_value(), c.ok) << c.line;
  }
  auto parsed = parse_agy_sign_in_link(link(good), kHost, kCallback);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->redirect_uri, kCallback);
  EXPECT_EQ(parsed->state, "abc");
}

TEST(AgySignInLink, PastesAreABareCodeOrThisSigninsCallback) {
  const AgyPasteData data{"link", kCallback, "st"};
  struct Case {
    std::string pasted;
    std::optional<std::string> sent;
  };
  const std::string cb = std::string(kCallback) + "?code=4%2Fabc&state=st";
  const Case cases[] = {
      {" 4/0Ab-_.~x ", "4/0Ab-_.~x"},
      {std::string(2048, 'c'), std::string(2048, 'c')},
      {std::string(2049, 'c'), std::nullopt},
      {"two words", std::nullopt},
      {cb, cb},
      {cb + "#ignored", cb + "#ignored"},
      {std::string(kCallback) + "?code=x&state=other", std::nullopt},
      {std::string(kCallback) + "?code=x&code=y&state=st", std::nullopt},
      {std::string(kCallback) + "?code=&state=st", std::nullopt},
      {"https://antigravity.google:8443/oauth-callback?code=x&state=st", std::nullopt},
      {"https://evil.example/oauth-callback?code=x&state=st", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_agy_paste(data, c.pasted), c.sent) << c.pasted.substr(0, 80);
  }
}

// ---- the ACP sign-in run ----------------------------------------------------------------------

class AgyAcpTest : public AgyStateTest {
 protected:
  AcpLoginSetup setup() const {
    AcpLoginSetup s;
    s.agy = agy_;
    s.home = dir_.path();
    s.google_host = kHost;
    s.callback = kCallback;
    s.link_timeout = std::chrono::seconds(10);
    return s;
  }
  std::filesystem::path agy_ = write_fake_agy(dir_.path());
  std::filesystem::path code_ = dir_.path() / "code";
  ScopedEnv link_{"FAKE_AGY_LINK",
                  link("response_type=code&" + kRedirect + "&state=st&client_id=c")};
  ScopedEnv code_env_{"FAKE_AGY_CODE", code_.string()};
};

TEST_F(AgyAcpTest, APastedCodeReachesAgyAndItsExitEndsTheFlow) {
  auto started = run(begin_agy_acp_flow(*state_, setup()));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->link.state, "st");
  auto bad = run(submit_agy_paste(*state_, started->flow_id, "not a code!"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "agy.account.paste_unrecognized");
  ASSERT_TRUE(run(submit_agy_paste(*state_, started->flow_id, " 4/code ")));
  auto handle = state_->flows.at(started->flow_id).acp;
  ASSERT_TRUE(tallowby::testing::eventually([&] { return handle->outcome().has_value(); }));
  EXPECT_EQ(handle->outcome(), (AcpLoginOutcome{"", true}));
  EXPECT_EQ(read_file(code_), "4/code");
  auto over = run(submit_agy_paste(*state_, started->flow_id, "again"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().key, "agy.account.login_over");
  auto unknown = run(submit_agy_paste(*state_, "no-such-flow", "x"));
  EXPECT_EQ(unknown.error().key, "agy.account.login_expired");
}

TEST_F(AgyAcpTest, AFailingAgyAndOneWithoutALink) {
  {
    ScopedEnv mode("FAKE_AGY_MODE", "exit1");
    auto started = run(begin_agy_acp_flow(*state_, setup()));
    ASSERT_TRUE(started);
    ASSERT_TRUE(run(submit_agy_paste(*state_, started->flow_id, "code")));
    auto handle = state_->flows.at(started->flow_id).acp;
    ASSERT_TRUE(tallowby::testing::eventually([&] { return handle->outcome().has_value(); }));
    EXPECT_FALSE(handle->outcome()->success);
    EXPECT_NE(handle->outcome()->message.find("Antigravity 登录未完成"), std::string::npos);
  }
  ScopedEnv mode("FAKE_AGY_MODE", "close");
  const auto before = std::chrono::steady_clock::now();
  auto none = run(begin_agy_acp_flow(*state_, setup()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().key, "agy.account.acp_no_auth_url");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));
}

TEST_F(AgyAcpTest, ASwitchEndsARunningSigninFirst) {
  store_account("a", signin("a", "a@example.com", "rt-a"));
  auto started = run(begin_agy_acp_flow(*state_, setup()));
  ASSERT_TRUE(started);
  auto handle = state_->flows.at(started->flow_id).acp;
  ASSERT_TRUE(run(switch_agy_account(*state_, "a")));
  ASSERT_TRUE(handle->outcome());
  EXPECT_NE(handle->outcome()->message.find("Antigravity 登录已取消"), std::string::npos);
  EXPECT_TRUE(state_->flows.empty());
}

TEST_F(AgyAcpTest, TheWatcherEndsARunLeftAloneAtItsLimit) {
  auto s = setup();
  s.lifetime = std::chrono::milliseconds(300);
  auto started = start_agy_acp_login(s);
  ASSERT_TRUE(started);
  ASSERT_TRUE(tallowby::testing::eventually([&] { return started->handle->outcome().has_value(); }));
  EXPECT_NE(started->handle->outcome()->message.find("超时"), std::string::npos);
}

TEST_F(AgyAcpTest, AcpSupportIsReadFromTheHelpText) {
  EXPECT_TRUE(agy_supports_acp_login(agy_));
  {
    ScopedEnv mode("FAKE_AGY_MODE", "help-stderr");
    EXPECT_TRUE(agy_supports_acp_login(agy_));
  }
  ScopedEnv mode("FAKE_AGY_MODE", "exit1");
  EXPECT_FALSE(agy_supports_acp_login(agy_));
}

}  // namespace
}  // namespace tallowby::services::accounts::agy_account::testing
