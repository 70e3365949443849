// The sign-in centre's Claude, CodeBuddy and WorkBuddy kinds over their account states in a
// temporary home: a fake `claude` on PATH that signs a folder in as the identity it is given, a
// CodeBuddy auth folder holding CodeBuddy's own sign-in file, and the refusals of the kinds.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/auth.hpp"
#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "models/base64_text.hpp"
#include "platform/credential_store.hpp"
#include "proxy/proxy_fixture.hpp"
#include "services/accounts/account_store.hpp"
#include "services/accounts/agy/state.hpp"
#include "services/accounts/claude/account_files.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "services/accounts/claude/service.hpp"
#include "services/accounts/claude/signin.hpp"
#include "services/accounts/codebuddy/account.hpp"
#include "services/accounts/codebuddy/signin.hpp"
#include "services/accounts/workbuddy/account.hpp"
#include "services/provider/claude_accounts.hpp"

namespace tallowby::commands::auth {
namespace {

namespace fs = std::filesystem;
namespace cl = services::accounts::claude;
namespace cb = services::accounts::codebuddy;
namespace wb = services::accounts::workbuddy;
using tallowby::testing::put_file;

std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Claude Code's sign-in as the tests need it: prints a sign-in link, signs the folder in as
// FAKE_ACCOUNT (none: no profile written) and ends with FAKE_EXIT; `claude auth status --json`
// prints a banner, FAKE_STATUS, and fails.
constexpr const char* kFakeClaude = R"PY(#!/usr/bin/env python3
import json, os, sys, time
if os.environ.get("FAKE_ARGS_LOG"):
    with open(os.environ["FAKE_ARGS_LOG"], "a") as f:
        f.write(" ".join(sys.argv[1:]) + "\n")
cfg = os.environ["CLAUDE_CONFIG_DIR"]
if sys.argv[1:] == ["auth", "status", "--json"]:
    print("Claude Code status")
    print(os.environ.get("FAKE_STATUS", ""))
    sys.exit(1)
print("https://claude.ai/oauth/authorize?code=true&redirect_uri=http%3A%2F%2Flocalhost%3A45454%2Fcallback", flush=True)
acct = os.environ.get("FAKE_ACCOUNT", "")
if acct:
    with open(os.path.join(cfg, ".credentials.json"), "w") as f:
        json.dump({"claudeAiOauth": {"accessToken": "sk-ant-oat-test", "refreshToken": "r",
                                     "expiresAt": 4102444800000}}, f)
    with open(os.path.join(cfg, ".claude.json"), "w") as f:
        json.dump({"oauthAccount": {"accountUuid": acct, "organizationUuid": "org",
                                    "emailAddress": os.environ.get("FAKE_EMAIL", acct + "@x.test")}}, f)
time.sleep(0.2)
sys.exit(int(os.environ.get("FAKE_EXIT", "0")))
)PY";

std::string codebuddy_sign_in(const std::string& uid, const std::string& token) {
  return R"({"auth":{"accessToken":")" + token + R"(","refreshToken":"r-)" + token +
         R"(","domain":"codebuddy.cn"},"account":{"uid":")" + uid + R"(","nickname":"N)" + uid +
         R"("}})";
}

class AuthToolKinds : public proxy::testing::RuntimeTest {
 protected:
  AuthToolKinds() {
    put_file(bin_.path() / "claude", kFakeClaude);
    ::chmod((bin_.path() / "claude").c_str(), 0755);
    claude_->app_dir = app_dir();
    env_->home = home_.path();
    env_->hosts = {"claude.ai", "claude.com"};
    env_->accounts = services::provider::with_defaults({});
    codebuddy_ = cb::new_codebuddy_account_state(app_dir(), home_.path() / "auth", keys_);
    codebuddy_->lock_timings = {std::chrono::seconds(10), std::chrono::milliseconds(400),
                                std::chrono::milliseconds(20)};
    codebuddy_->monotonic_now = [this] { return clock_; };
    deps_ = AuthDeps{.refresh_tray = [this] { ++tray_; }};
    deps_.claude = [this] { return claude_; };
    deps_.claude_env = [this] { return std::shared_ptr<const cl::ClaudeSigninEnv>(env_); };
    deps_.codebuddy = [this] { return codebuddy_; };
    deps_.open_codebuddy_terminal = [this]() -> Status {
      ++terminals_;
      return {};
    };
    deps_.rewrite_claude_live = [this]() -> Status {
      ++rewrites_;
      return {};
    };
  }

  fs::path app_dir() const { return home_.path() / "app"; }
  fs::path codebuddy_file() const { return codebuddy_->auth_dir / cb::kSignInFile; }
  // CodeBuddy's own login: its logged-out marker goes, its sign-in file is written.
  void codebuddy_logs_in(const std::string& text) {
    fs::remove(codebuddy_->auth_dir / cb::kLoggedOutMarker);
    put_file(codebuddy_file(), text);
  }

  Result<models::ManagedLoginStart> start(std::string kind, std::optional<std::string> method = {},
                                          std::optional<std::string> target = {}) {
    return run(start_login(deps_, StartLoginArgs{.command = "auth_start_login",
                                                 .auth_provider = std::move(kind),
                                                 .target_account_id = std::move(target),
                                                 .login_method = std::move(method)}));
  }
  Result<std::optional<models::ManagedAuthAccount>> poll(std::string kind, std::string code) {
    return run(poll_for_account(deps_, "auth_poll_for_account", std::move(kind), std::move(code),
                                std::nullopt));
  }
  Result<models::ManagedAuthStatus> status(std::string kind) {
    return run(get_status(deps_, "auth_get_status", std::move(kind)));
  }
  Status remove(std::string kind, std::string id) {
    return run(remove_account(deps_, "auth_remove_account", std::move(kind), std::move(id)));
  }
  Status sign_out(std::string kind) { return run(logout(deps_, "auth_logout", std::move(kind))); }
  Result<bool> cancel(std::string kind, std::string code) {
    return run(cancel_login(deps_, "auth_cancel_login", std::move(kind), std::move(code)));
  }
  template <class T>
  static std::string error_of(const T& r) {
    return r ? std::string("<success>") : r.error().display();
  }

  // A Claude sign-in as `account` run to its end; the flow id.
  std::string claude_sign_in(const std::string& account, const std::string& email = "") {
    ::setenv("FAKE_ACCOUNT", account.c_str(), 1);
    ::setenv("FAKE_EMAIL", (email.empty() ? account + "@x.test" : email).c_str(), 1);
    auto started = start("claude_official", "copy_link");
    EXPECT_TRUE(started) << error_of(started);
    return started ? started->device_code : std::string();
  }
  // Polls until the flow's outcome is taken.
  Result<std::optional<models::ManagedAuthAccount>> poll_done(const std::string& flow) {
    Result<std::optional<models::ManagedAuthAccount>> r = std::optional<models::ManagedAuthAccount>();
    EXPECT_TRUE(tallowby::testing::eventually([&] {
      r = poll("claude_official", flow);
      return !r || r->has_value();
    }));
    return r;
  }
  services::accounts::claude_account::StoreFile claude_store() {
    return cl::load_claude_account_store(app_dir()).store;
  }

  tallowby::testing::TempDir home_;
  tallowby::testing::TempDir bin_;
  tallowby::testing::ScopedEnv path_{
      "PATH", bin_.path().string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")};
  tallowby::testing::ScopedEnv test_home_{"TALLOWBY_TEST_HOME", home_.path().string()};
  tallowby::testing::ScopedEnv account_{"FAKE_ACCOUNT", std::string("acct-a")};
  tallowby::testing::ScopedEnv email_{"FAKE_EMAIL", std::string("a@x.test")};
  tallowby::testing::ScopedEnv exit_{"FAKE_EXIT", std::string("0")};
  tallowby::testing::ScopedEnv status_{"FAKE_STATUS", std::string()};
  std::shared_ptr<platform::FakeCredentialStore> keys_ =
      std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<cl::ClaudeAccountState> claude_ = std::make_shared<cl::ClaudeAccountState>();
  std::shared_ptr<cl::ClaudeSigninEnv> env_ = std::make_shared<cl::ClaudeSigninEnv>();
  std::shared_ptr<cb::CodebuddyAccountState> codebuddy_;
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
  AuthDeps deps_;
  int tray_ = 0;
  int terminals_ = 0;
  int rewrites_ = 0;
};

// The store is keyed by the 32-hex id that names the account's folder, the id the entry answers
// and the official card binds: the account's folder is found through it.
TEST_F(AuthToolKinds, AClaudeSignInIsStoredUnderTheIdOfItsFolder) {
  const std::string flow = claude_sign_in("acct-a", "a@x.test");
  ASSERT_EQ(flow.size(), 32u);
  auto polled = poll_done(flow);
  ASSERT_TRUE(polled && *polled) << error_of(polled);
  EXPECT_EQ((*polled)->id, flow);
  EXPECT_EQ((*polled)->login, "a@x.test");
  EXPECT_FALSE((*polled)->is_default);
  const auto store = claude_store();
  ASSERT_EQ(store.accounts.size(), 1u);
  EXPECT_EQ(store.accounts.begin()->first, flow);
  EXPECT_EQ(store.accounts.begin()->second.local_id, flow);
  EXPECT_TRUE(cl::claude_account_dir(app_dir(), flow, home_.path()));
  EXPECT_EQ(rewrites_, 1);
  EXPECT_EQ(tray_, 1);

  // A later poll of the same flow answers the recorded account again.
  auto again = poll("claude_official", flow);
  ASSERT_TRUE(again && *again) << error_of(again);
  EXPECT_EQ((*again)->id, flow);
  EXPECT_EQ(claude_store().accounts.size(), 1u);

  auto listed = status("claude_official");
  ASSERT_TRUE(listed) << error_of(listed);
  ASSERT_EQ(listed->accounts.size(), 1u);
  EXPECT_EQ(listed->accounts[0].id, flow);
  EXPECT_FALSE(listed->default_account_id);
}

// The plan comes from Claude Code's status when the credentials name none; the status's
// organisation fills what the profile left out.
TEST_F(AuthToolKinds, AClaudeSignInTakesThePlanFromClaudeCodesStatus) {
  tallowby::testing::ScopedEnv reported{
      "FAKE_STATUS",
      std::string(R"({"email":"other@x.test","orgName":" Acme ","subscriptionType":" max "})")};
  auto polled = poll_done(claude_sign_in("acct-a", "a@x.test"));
  ASSERT_TRUE(polled && *polled) << error_of(polled);
  EXPECT_EQ((*polled)->login, "a@x.test");
  EXPECT_EQ((*polled)->plan, "max");
  const auto store = claude_store();
  ASSERT_EQ(store.accounts.size(), 1u);
  EXPECT_EQ(store.accounts.begin()->second.plan, "max");
  EXPECT_EQ(store.accounts.begin()->second.org_name, "Acme");
  EXPECT_EQ(store.accounts.begin()->second.email, "a@x.test");
}

// Without a status the account is stored all the same.
TEST_F(AuthToolKinds, AClaudeSignInWithoutAStatusStoresNoPlan) {
  auto polled = poll_done(claude_sign_in("acct-a", "a@x.test"));
  ASSERT_TRUE(polled && *polled) << error_of(polled);
  EXPECT_FALSE(claude_store().accounts.begin()->second.plan);
}

// The folders a sign-in makes for an account hold its tokens: owner-only whatever the umask, for
// the Claude account folder (Claude Code writes its credentials in its config/) and the
// CodeBuddy sign-in's auth folder.
TEST_F(AuthToolKinds, AccountFoldersHoldingTokensAreOwnerOnlyWhateverTheUmask) {
  const mode_t saved = ::umask(0);
  const std::string flow = claude_sign_in("acct-m", "m@x.test");
  ASSERT_EQ(flow.size(), 32u);
  EXPECT_EQ(fs::status(cl::claude_account_path(app_dir(), flow)).permissions() & fs::perms::all,
            fs::perms(0700));
  EXPECT_EQ(
      fs::status(cl::claude_account_config_dir(app_dir(), flow)).permissions() & fs::perms::all,
      fs::perms(0700));
  auto polled = poll_done(flow);
  ASSERT_TRUE(polled && *polled) << error_of(polled);

  fs::remove_all(codebuddy_->auth_dir);
  auto lock = cb::lock_codebuddy_sign_in(codebuddy_->auth_dir, {});
  ::umask(saved);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_EQ(fs::status(codebuddy_->auth_dir).permissions() & fs::perms::all, fs::perms(0700));
}

// Two polls right after the sign-in ended: the one that took the outcome stores the account,
// the other answers null meanwhile, and a later one answers the same account.
TEST_F(AuthToolKinds, RacingClaudePollsStoreTheAccountOnce) {
  const std::string flow = claude_sign_in("acct-a");
  std::optional<Result<std::optional<models::ManagedAuthAccount>>> storing;
  std::thread first;
  {
    // The store is busy: the poll that takes the outcome waits to store it.
    std::unique_lock busy(cl::claude_accounts_lock());
    first = std::thread([&] { storing = poll("claude_official", flow); });
    ASSERT_TRUE(tallowby::testing::eventually([&] {
      std::lock_guard guard(claude_->flows_lock);
      return !claude_->flows.contains(flow);
    }));
    auto meanwhile = poll("claude_official", flow);
    ASSERT_TRUE(meanwhile) << error_of(meanwhile);
    EXPECT_FALSE(*meanwhile);
  }
  first.join();
  ASSERT_TRUE(storing && *storing && **storing) << (storing ? error_of(*storing) : "none");
  EXPECT_EQ((**storing)->id, flow);
  auto later = poll("claude_official", flow);
  ASSERT_TRUE(later && *later) << error_of(later);
  EXPECT_EQ((*later)->id, flow);
  EXPECT_EQ(claude_store().accounts.size(), 1u);
  EXPECT_EQ(tray_, 2);  // each poll that answered the account
}

TEST_F(AuthToolKinds, AClaudeReLoginReplacesTheOldFolder) {
  const std::string first = claude_sign_in("acct-a");
  ASSERT_TRUE(poll_done(first));
  const std::string second = claude_sign_in("acct-a");
  auto polled = poll_done(second);
  ASSERT_TRUE(polled && *polled) << error_of(polled);
  const auto store = claude_store();
  ASSERT_EQ(store.accounts.size(), 1u);
  EXPECT_EQ(store.accounts.begin()->first, second);
  EXPECT_TRUE(fs::exists(cl::claude_account_path(app_dir(), second)));
  EXPECT_TRUE(tallowby::testing::eventually(
      [&] { return !fs::exists(cl::claude_account_path(app_dir(), first)); }));
}

// A default sign-in parked in a stash while no account held its identity: once an account of
// that identity is registered, the stash goes.
TEST_F(AuthToolKinds, RegisteringAClaudeAccountDeletesTheLoginParkedForItsIdentity) {
  const std::string first = claude_sign_in("acct-a");
  ASSERT_TRUE(poll_done(first));
  const auto identity = cl::read_claude_identity(cl::claude_account_config_dir(app_dir(), first));
  ASSERT_TRUE(identity);
  const fs::path stash = cl::claude_login_stash_config_dir(app_dir(), identity->key);
  put_file(stash / ".claude.json", "{}");
  const std::string second = claude_sign_in("acct-a");
  auto polled = poll_done(second);
  ASSERT_TRUE(polled && *polled) << error_of(polled);
  EXPECT_FALSE(fs::exists(stash.parent_path()));
  EXPECT_TRUE(fs::exists(cl::claude_account_path(app_dir(), second)));
}

// Claude Code installed off PATH (in ~/.local/bin): an account's usage query still runs it.
TEST_F(AuthToolKinds, TheClaudeUsageQueryFindsClaudeCodeOffPath) {
  const std::string flow = claude_sign_in("acct-a");
  ASSERT_TRUE(poll_done(flow));
  const fs::path local = home_.path() / ".local" / "bin" / "claude";
  fs::create_directories(local.parent_path());
  fs::rename(bin_.path() / "claude", local);
  const fs::path args = home_.path() / "usage-args";
  tallowby::testing::ScopedEnv log{"FAKE_ARGS_LOG", args.string()};
  cl::refresh_claude_account_usage(app_dir(), home_.path(), flow,
                                   cl::claude_usage_run(home_.path(), std::nullopt));
  EXPECT_EQ(read_text_file(args),
            "-p /usage --output-format json --tools  --strict-mcp-config --setting-sources  "
            "--no-session-persistence\n");
}

TEST_F(AuthToolKinds, AClaudeSignInWithoutAProfileLeavesNoFolder) {
  const std::string flow = claude_sign_in("");
  auto polled = poll_done(flow);
  EXPECT_NE(error_of(polled).find("登录完成了，但读不到账号资料"), std::string::npos)
      << error_of(polled);
  EXPECT_FALSE(fs::exists(cl::claude_account_path(app_dir(), flow)));
  EXPECT_TRUE(claude_store().accounts.empty());
  EXPECT_NE(error_of(poll("claude_official", flow)).find("这次登录已结束"), std::string::npos);
}

TEST_F(AuthToolKinds, ClaudeRefusalsAndCancel) {
  EXPECT_EQ(error_of(start("claude_official", std::nullopt, std::string("x"))),
            kTargetedOnlyCodexText);
  EXPECT_EQ(error_of(start("claude_official", "browser")), kUnsupportedMethodText);
  ::setenv("FAKE_EXIT", "0", 1);
  const std::string flow = claude_sign_in("acct-a");
  auto first = cancel("claude_official", flow);
  auto second = cancel("claude_official", flow);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(tallowby::testing::eventually(
      [&] { return !fs::exists(cl::claude_account_path(app_dir(), flow)); }));
}

TEST_F(AuthToolKinds, ClaudeAccountsAreListedByLabelCaseIgnored) {
  services::accounts::claude_account::StoreFile store{.version = 1};
  store.accounts["0123456789abcdef0123456789abcdef"] = {.local_id = "0123456789abcdef0123456789abcdef",
                                                        .email = "beta"};
  store.accounts["fedcba9876543210fedcba9876543210"] = {.local_id = "fedcba9876543210fedcba9876543210",
                                                        .email = "Alpha"};
  {
    std::lock_guard guard(cl::claude_accounts_lock());
    ASSERT_TRUE(cl::save_claude_account_store(app_dir(), services::accounts::StoreFileState::Missing,
                                              store));
  }
  auto listed = status("claude_official");
  ASSERT_TRUE(listed) << error_of(listed);
  ASSERT_EQ(listed->accounts.size(), 2u);
  EXPECT_EQ(listed->accounts[0].login, "Alpha");
  EXPECT_EQ(listed->accounts[1].login, "beta");
  EXPECT_FALSE(listed->default_account_id);
  EXPECT_FALSE(listed->uncollected_login);
  EXPECT_FALSE(listed->accounts[0].account_kind);
}

TEST_F(AuthToolKinds, ClaudeRemovalKeepsOtherFoldersAndRefreshesOnlyWhenSomethingWentAway) {
  EXPECT_NE(error_of(remove("claude_official", "nope")).find("这个账号不在这台电脑上"),
            std::string::npos);
  EXPECT_EQ(tray_, 0);

  // An id that names no folder loses its entry, never a folder.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  fs::create_directories(cl::claude_account_path(app_dir(), upper) / "config");
  services::accounts::claude_account::StoreFile store{.version = 1};
  store.accounts[upper] = {.local_id = upper, .email = "u@x.test"};
  {
    std::lock_guard guard(cl::claude_accounts_lock());
    ASSERT_TRUE(cl::save_claude_account_store(app_dir(), services::accounts::StoreFileState::Missing,
                                              store));
  }
  ASSERT_TRUE(remove("claude_official", upper));
  EXPECT_TRUE(claude_store().accounts.empty());
  EXPECT_TRUE(fs::exists(cl::claude_account_path(app_dir(), upper)));
  EXPECT_EQ(tray_, 1);
  EXPECT_EQ(rewrites_, 1);
}

TEST_F(AuthToolKinds, AClaudeSignOutWhoseStoreCannotBeWrittenDeletesNoFolder) {
  const std::string flow = claude_sign_in("acct-a");
  ASSERT_TRUE(poll_done(flow));
  const int tray_before = tray_;
  // The store file's place taken by a folder: it cannot be written.
  const fs::path store_file = cl::claude_store_path(app_dir());
  fs::remove(store_file);
  fs::create_directories(store_file / "blocker");
  EXPECT_FALSE(sign_out("claude_official"));
  EXPECT_TRUE(fs::exists(cl::claude_account_path(app_dir(), flow)));
  EXPECT_EQ(tray_, tray_before);
}

TEST_F(AuthToolKinds, ACodeBuddyFlowTimesOutAfter900Seconds) {
  put_file(codebuddy_file(), codebuddy_sign_in("u1", "t1"));
  auto started = start("codebuddy_oauth", std::nullopt, std::string("ignored"));
  ASSERT_TRUE(started) << error_of(started);
  EXPECT_EQ(started->expires_in, 900u);
  EXPECT_EQ(started->interval, 2u);
  EXPECT_EQ(terminals_, 1);
  EXPECT_TRUE(fs::exists(codebuddy_->auth_dir / cb::kLoggedOutMarker));
  clock_ += std::chrono::seconds(899);
  auto early = poll("codebuddy_oauth", started->device_code);
  ASSERT_TRUE(early) << error_of(early);
  EXPECT_FALSE(*early);
  clock_ += std::chrono::seconds(2);
  EXPECT_NE(error_of(poll("codebuddy_oauth", started->device_code)).find("等待登录超时"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(codebuddy_->auth_dir / cb::kLoggedOutMarker));
}

TEST_F(AuthToolKinds, ACodeBuddyLoginIsStoredOnceCodeBuddyWritesIt) {
  put_file(codebuddy_file(), codebuddy_sign_in("u1", "t1"));
  auto started = start("codebuddy_oauth");
  ASSERT_TRUE(started) << error_of(started);
  // The same account with the same token: nothing new.
  codebuddy_logs_in(codebuddy_sign_in("u1", "t1"));
  auto same = poll("codebuddy_oauth", started->device_code);
  ASSERT_TRUE(same) << error_of(same);
  EXPECT_FALSE(*same);
  codebuddy_logs_in(codebuddy_sign_in("u2", "t2"));
  auto polled = poll("codebuddy_oauth", started->device_code);
  ASSERT_TRUE(polled && *polled) << error_of(polled);
  EXPECT_EQ((*polled)->id, "u2@codebuddy.cn");
  EXPECT_TRUE((*polled)->is_default);
  auto listed = status("codebuddy_oauth");
  ASSERT_TRUE(listed) << error_of(listed);
  EXPECT_EQ(listed->accounts.size(), 2u);
  EXPECT_EQ(listed->default_account_id, "u2@codebuddy.cn");
}

TEST_F(AuthToolKinds, AGarbledCodeBuddyFileStoresNothingAndCancelRestoresThePreviousOne) {
  put_file(codebuddy_file(), codebuddy_sign_in("u1", "t1"));
  auto started = start("codebuddy_oauth");
  ASSERT_TRUE(started) << error_of(started);
  codebuddy_logs_in("{garbage");
  auto polled = poll("codebuddy_oauth", started->device_code);
  ASSERT_TRUE(polled) << error_of(polled);
  EXPECT_FALSE(*polled);
  auto first = cancel("codebuddy_oauth", started->device_code);
  auto second = cancel("codebuddy_oauth", started->device_code);
  ASSERT_TRUE(first && second) << error_of(first);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(fs::exists(codebuddy_->auth_dir / cb::kLoggedOutMarker));
  EXPECT_EQ(read_text_file(codebuddy_file()), codebuddy_sign_in("u1", "t1"));
  auto listed = status("codebuddy_oauth");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->accounts.size(), 1u);
  EXPECT_EQ(listed->default_account_id, "u1@codebuddy.cn");
}

TEST_F(AuthToolKinds, ACodeBuddyCancelWhoseRestoreFailsStaysCancellable) {
  put_file(codebuddy_file(), codebuddy_sign_in("u1", "t1"));
  auto started = start("codebuddy_oauth");
  ASSERT_TRUE(started) << error_of(started);
  // CodeBuddy holds its sign-in lock: the marker cannot be taken back.
  fs::create_directories(codebuddy_->auth_dir / cb::kSignInLock);
  EXPECT_FALSE(cancel("codebuddy_oauth", started->device_code));
  fs::remove(codebuddy_->auth_dir / cb::kSignInLock);
  auto again = cancel("codebuddy_oauth", started->device_code);
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_TRUE(*again);
  EXPECT_FALSE(fs::exists(codebuddy_->auth_dir / cb::kLoggedOutMarker));
}

TEST_F(AuthToolKinds, ACodeBuddyTerminalThatCannotOpenLeavesTheSignInAsItWas) {
  put_file(codebuddy_file(), codebuddy_sign_in("u1", "t1"));
  deps_.open_codebuddy_terminal = [] { return Status(fail(AppError::message("no terminal"))); };
  EXPECT_EQ(error_of(start("codebuddy_oauth")), "no terminal");
  EXPECT_FALSE(fs::exists(codebuddy_->auth_dir / cb::kLoggedOutMarker));
  EXPECT_TRUE(codebuddy_->pending.empty());
}

TEST_F(AuthToolKinds, RemovingACodeBuddyAccountDropsOnlyItsQuotaEntries) {
  put_file(codebuddy_file(), codebuddy_sign_in("u1", "t1"));
  ASSERT_TRUE(cb::import_current_codebuddy_account(*codebuddy_));
  const auto now = std::chrono::steady_clock::now();
  codebuddy_->quota_cache[{"u1@codebuddy.cn", "zh"}] = {now, {}};
  codebuddy_->quota_cache[{"u1@codebuddy.cn", "en"}] = {now, {}};
  codebuddy_->quota_cache[{"u9@codebuddy.cn", "en"}] = {now, {}};
  EXPECT_NE(error_of(remove("codebuddy_oauth", "u7@codebuddy.cn")).find("找不到这个 CodeBuddy 账号"),
            std::string::npos);
  ASSERT_TRUE(remove("codebuddy_oauth", "u1@codebuddy.cn"));
  ASSERT_EQ(codebuddy_->quota_cache.size(), 1u);
  EXPECT_EQ(codebuddy_->quota_cache.begin()->first.first, "u9@codebuddy.cn");
  EXPECT_EQ(tray_, 2);
  EXPECT_EQ(sign_out("codebuddy_oauth").error().display(), kCodebuddyLogoutText);
}

// WorkBuddy's status folds the desktop app's current sign-in into the stored account it
// matches; a sign-in that is not stored adds nothing and names no default.
TEST_F(AuthToolKinds, WorkBuddyStatusFollowsTheDesktopSignIn) {
  wb::WorkbuddySignInPaths paths{.auth_dir = home_.path() / "wb-auth",
                                 .keyblob = home_.path() / "wb" / "keyblob",
                                 .account_snapshot = home_.path() / "wb" / "account-snapshot.json",
                                 .discovery = home_.path() / "wb" / "endpoint.json"};
  auto workbuddy = wb::new_workbuddy_account_state(app_dir(), paths, keys_, [] { return false; });
  deps_.workbuddy = [workbuddy] { return workbuddy; };
  auto signs_in = [&](const std::string& uid, const std::string& token) {
    put_file(paths.auth_dir / wb::kInfoFile,
             R"({"account":{"uid":")" + uid + R"(","nickname":"N)" + uid +
                 R"("},"auth":{"accessToken":")" + token + R"("}})");
    put_file(paths.keyblob, "blob-" + uid);
  };
  signs_in("a", "t1");
  put_file(paths.account_snapshot, R"({"primary":{"uid":"a","editionType":"pro"}})");
  ASSERT_TRUE(wb::import_current_workbuddy_account(*workbuddy));
  signs_in("b", "t1");
  fs::remove(paths.account_snapshot);
  ASSERT_TRUE(wb::import_current_workbuddy_account(*workbuddy));

  // The desktop app refreshed a's token: the status takes it into a's record.
  signs_in("a", "t2");
  auto listed = status("workbuddy_account");
  ASSERT_TRUE(listed) << error_of(listed);
  EXPECT_EQ(listed->default_account_id, "a");
  ASSERT_EQ(listed->accounts.size(), 2u);
  EXPECT_TRUE(listed->authenticated);
  EXPECT_FALSE(listed->uncollected_login);
  for (const auto& account : listed->accounts) {
    EXPECT_EQ(account.is_default, account.id == "a");
    EXPECT_EQ(account.account_kind, account.id == "a" ? std::optional<std::string>("pro")
                                                      : std::nullopt);
  }
  const auto& held = workbuddy->store.accounts.at("a").bundle.plain;
  ASSERT_TRUE(held);
  EXPECT_EQ(held->info, models::base64_encode(read_text_file(paths.auth_dir / wb::kInfoFile)));

  signs_in("c", "t3");
  listed = status("workbuddy_account");
  ASSERT_TRUE(listed) << error_of(listed);
  EXPECT_FALSE(listed->default_account_id);
  EXPECT_EQ(listed->accounts.size(), 2u);

  ASSERT_TRUE(remove("workbuddy_account", "b"));
  listed = status("workbuddy_account");
  ASSERT_TRUE(listed) << error_of(listed);
  ASSERT_EQ(listed->accounts.size(), 1u);
  EXPECT_EQ(listed->accounts[0].id, "a");
  EXPECT_EQ(tray_, 1);
  EXPECT_EQ(sign_out("workbuddy_account").error().display(), kWorkbuddyLogoutText);
}

TEST_F(AuthToolKinds, AntigravitySignOutsRememberEachIdOnce) {
  namespace ag = services::accounts::agy_account;
  auto fresh = std::make_shared<ag::AgyAccountState>();
  fresh->app_dir = app_dir();
  fs::create_directories(app_dir());
  fresh->sealing_keys = keys_;
  fresh->runtime = &rt_;
  auto agy = ag::load_agy_account_state(std::move(fresh));
  deps_.agy = [agy] { return agy; };
  auto add = [&] {
    agy->store.accounts["s1"] = {.sub = "s1", .email = "one@x.test"};
    agy->store.accounts["s2"] = {.sub = "s2", .email = ""};
  };
  add();
  ASSERT_TRUE(sign_out("agy_oauth"));
  add();
  ASSERT_TRUE(sign_out("agy_oauth"));
  EXPECT_TRUE(agy->store.accounts.empty());
  EXPECT_EQ(agy->store.dismissed, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(agy->store.dismissed_emails, (std::map<std::string, std::string>{{"s1", "one@x.test"}}));
  EXPECT_NE(error_of(remove("agy_oauth", "s9")).find("找不到这个 Antigravity 账号"),
            std::string::npos);
  EXPECT_EQ(tray_, 3);
  auto cancelled = cancel("agy_oauth", "nope");
  ASSERT_TRUE(cancelled) << error_of(cancelled);
  EXPECT_FALSE(*cancelled);
}

}  // namespace
}  // namespace tallowby::commands::auth
