// The sign-in centre's Antigravity kind over an Antigravity account state (in-memory keyring
// items, temp folders) with the fake agy: the ACP, terminal and desktop surfaces, detection of
// the new sign-in, the status with agy's current sign-in folded in, and the default switch.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "commands/auth.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "platform/spawn.hpp"
#include "private_keyring.hpp"
#include "services/accounts/agy/acp_login.hpp"
#include "services/accounts/agy/flows.hpp"
#include "services/agy/agy_fixture.hpp"
#include "services/agy/fake_agy.hpp"

namespace tallowby::commands::auth {
namespace {

namespace fs = std::filesystem;
namespace ag = services::accounts::agy_account;
using ag::testing::signin;
using tallowby::testing::ScopedEnv;

const std::string kLink =
    "https://accounts.google.com/o/oauth2/auth?state=s1&response_type=code&"
    "redirect_uri=https%3A%2F%2Fantigravity.google%2Foauth-callback";

// secret-tool, as agy's own keyring client would store the item.
void secret_tool_stores(const std::string& text) {
  const std::string script =
      "printf '%s' \"$1\" | secret-tool store --label=agy service gemini username antigravity";
  auto out = platform::run_captured({.program = "/bin/sh",
                                     .args = {"-c", script, "sh", text},
                                     .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->status, 0) << out->stderr_text;
}

class AuthAgyKind : public ag::testing::AgyStateTest {
 public:
  using AgyStateTest::run;
  void acp_body(const std::function<void(const json::Value&)>& holds, bool store_on_paste);

 protected:
  AuthAgyKind() {
    fs::create_directories(bin_);
    agy_path_ = ag::testing::write_fake_agy(bin_);
    deps_.agy = [this] { return state_; };
    deps_.refresh_tray = [this] { ++tray_; };
    deps_.agy_surfaces = [this] {
      AgySigninSurfaces s;
      s.home = dir_.path();
      s.google_host = "accounts.google.com";
      s.callback = "https://antigravity.google/oauth-callback";
      s.link_timeout = std::chrono::seconds(10);
      s.find_cli = [this]() -> std::optional<fs::path> {
        return cli_ ? std::optional(agy_path_) : std::nullopt;
      };
      s.find_desktop = [this]() -> std::optional<fs::path> {
        return desktop_ ? std::optional(fs::path("/opt/agy-desktop")) : std::nullopt;
      };
      s.open_desktop = [this](const std::optional<fs::path>&) -> Status {
        ++desktops_;
        return {};
      };
      s.open_terminal = [this](const fs::path&, const fs::path& exit_file)
          -> std::expected<void, std::string> {
        ++terminals_;
        exit_file_ = exit_file;
        return {};
      };
      return s;
    };
  }

  Result<models::ManagedLoginStart> start() {
    return run(start_login(deps_, StartLoginArgs{.command = "auth_start_login",
                                                 .auth_provider = "agy_oauth"}));
  }
  Result<std::optional<models::ManagedAuthAccount>> poll(const std::string& code) {
    return run(poll_for_account(deps_, "auth_poll_for_account", "agy_oauth", code, std::nullopt));
  }
  Result<models::ManagedAuthStatus> status() {
    return run(get_status(deps_, "auth_get_status", "agy_oauth"));
  }
  template <class T>
  static std::string error_of(const T& r) {
    return r ? std::string("(ok)") : r.error().display();
  }

  fs::path bin_ = dir_.path() / "bin";
  fs::path agy_path_;
  fs::path code_file_ = dir_.path() / "code";
  ScopedEnv link_env_{"FAKE_AGY_LINK", kLink};
  ScopedEnv code_env_{"FAKE_AGY_CODE", code_file_.string()};
  AuthDeps deps_;
  bool cli_ = true;
  bool desktop_ = false;
  int tray_ = 0;
  int terminals_ = 0;
  int desktops_ = 0;
  fs::path exit_file_;
};

TEST_F(AuthAgyKind, TheAcpSurfaceHandsTheLinkOutAndThePollStoresTheNewSignIn) {
  acp_body([this](const json::Value& v) { agy_holds(v); }, false);
}

// Runs again inside a private session bus with a keyring of its own (real Secret Service).
TEST_F(AuthAgyKind, TheAcpSurfaceOverARealSecretService) {
  constexpr const char* kChildVar = "TALLOWBY_AUTH_AGY_KEYRING_CHILD";
  if (::getenv(kChildVar) != nullptr) {
    real_items_ = platform::open_secret_items();
    rebuild();
    acp_body([](const json::Value& v) { secret_tool_stores(json::dump_compact(v)); }, true);
    return;
  }
  tallowby::testing::expect_passes_in_private_keyring(
      "AuthAgyKind.TheAcpSurfaceOverARealSecretService", kChildVar, std::chrono::seconds(180));
}

// agy's ACP sign-in through the sign-in centre: `holds` puts a sign-in where agy keeps it,
// `store_on_paste` has the fake agy store the new one itself when it gets the code.
void AuthAgyKind::acp_body(const std::function<void(const json::Value&)>& holds,
                           bool store_on_paste) {
  holds(signin("old", "old@example.com", "r-old"));
  const json::Value fresh = signin("new", "new@example.com", "r-new");
  std::optional<ScopedEnv> stores;
  if (store_on_paste) {
    // agy's own keyring client stores the new sign-in once it has the code.
    stores.emplace("FAKE_AGY_STORE", "printf '%s' '" + json::dump_compact(fresh) +
                                         "' | secret-tool store --label=agy service gemini "
                                         "username antigravity");
  }
  auto started = start();
  ASSERT_TRUE(started) << error_of(started);
  EXPECT_EQ(started->login_surface, "acp");
  EXPECT_EQ(started->verification_uri, kLink);
  EXPECT_EQ(started->interval, 1u);
  EXPECT_EQ(started->expires_in, 600u);
  // The active sign-in was taken into the store before the sign-in began.
  EXPECT_TRUE(state_->store.accounts.contains("old"));
  auto pending = poll(started->device_code);
  ASSERT_TRUE(pending) << error_of(pending);
  EXPECT_FALSE(*pending);

  if (!store_on_paste) {
    holds(fresh);
  }
  ASSERT_TRUE(run(ag::submit_agy_paste(*state_, started->device_code, "the-code")));
  std::optional<models::ManagedAuthAccount> account;
  ASSERT_TRUE(tallowby::testing::eventually([&] {
    auto polled = poll(started->device_code);
    EXPECT_TRUE(polled) << error_of(polled);
    if (polled && *polled) {
      account = **polled;
    }
    return account.has_value() || !polled;
  }));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->id, "new");
  EXPECT_EQ(account->login, "new@example.com");
  EXPECT_TRUE(account->is_default);
  EXPECT_EQ(error_of(poll(started->device_code)), error_of(Status(fail(ag::agy_login_expired()))));
}

TEST_F(AuthAgyKind, AnAgyWithoutAcpLoginOpensTheTerminalAndItsExitCodeDecides) {
  // An agy whose `acp --help` names no "--login".
  std::ofstream(agy_path_) << "#!/bin/sh\necho 'usage: agy acp [--help]'\nexit 0\n";
  fs::permissions(agy_path_, fs::perms::owner_all);
  agy_holds(signin("old", "old@example.com", "r-old"));
  for (const auto& [code, text] : std::vector<std::pair<std::string, std::string>>{
           {"1", "（退出码 1）"}, {"0", "还没有完成登录"}}) {
    auto started = start();
    ASSERT_TRUE(started) << error_of(started);
    EXPECT_EQ(started->login_surface, "terminal");
    EXPECT_EQ(started->interval, 2u);
    EXPECT_TRUE(started->verification_uri.empty());
    auto pending = poll(started->device_code);
    ASSERT_TRUE(pending) << error_of(pending);
    EXPECT_FALSE(*pending);
    ASSERT_FALSE(exit_file_.empty());
    std::ofstream(exit_file_) << code << "\n";
    auto ended = poll(started->device_code);
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().display().find(text), std::string::npos) << ended.error().display();
    // The sign-in agy held before the flow is back.
    ASSERT_TRUE(agy_credential());
    EXPECT_EQ((*agy_credential())["token"]["refresh_token"], "r-old");
  }
  EXPECT_EQ(terminals_, 2);
}

TEST_F(AuthAgyKind, TheDesktopSurfaceStoresAReLoginOfTheSameAccountAfterASignOut) {
  cli_ = false;
  desktop_ = true;
  agy_holds(signin("same", "same@example.com", "r-1"));
  auto started = start();
  ASSERT_TRUE(started) << error_of(started);
  EXPECT_EQ(started->login_surface, "desktop");
  EXPECT_EQ(desktops_, 1);
  // Still the same account: nothing new yet.
  auto polled = poll(started->device_code);
  ASSERT_TRUE(polled) << error_of(polled);
  EXPECT_FALSE(*polled);
  // The user signs out (seen empty), then back in with the same account.
  ASSERT_TRUE(items_->clear(ag::testing::agy_item()));
  polled = poll(started->device_code);
  ASSERT_TRUE(polled) << error_of(polled);
  EXPECT_FALSE(*polled);
  agy_holds(signin("same", "same@example.com", "r-2"));
  polled = poll(started->device_code);
  ASSERT_TRUE(polled) << error_of(polled);
  ASSERT_TRUE(*polled);
  EXPECT_EQ((*polled)->id, "same");
  EXPECT_EQ((*agy_credential())["token"]["refresh_token"], "r-2");
}

TEST_F(AuthAgyKind, ADesktopAppThatCannotBeOpenedStillStartsTheFlow) {
  cli_ = false;
  desktop_ = true;
  const auto surfaces = deps_.agy_surfaces;
  deps_.agy_surfaces = [this, surfaces] {
    AgySigninSurfaces s = surfaces();
    s.open_desktop = [this](const std::optional<fs::path>&) -> Status {
      ++desktops_;
      return fail(AppError::message("no desktop session"));
    };
    return s;
  };
  agy_holds(signin("same", "same@example.com", "r-1"));
  auto started = start();
  ASSERT_TRUE(started) << error_of(started);
  EXPECT_EQ(started->login_surface, "desktop");
  EXPECT_EQ(desktops_, 1);
  // The user opens the app and signs in with another account: the poll finds it.
  agy_holds(signin("other", "other@example.com", "r-2"));
  auto polled = poll(started->device_code);
  ASSERT_TRUE(polled) << error_of(polled);
  ASSERT_TRUE(*polled);
  EXPECT_EQ((*polled)->id, "other");
}

// An earlier terminal flow took agy's sign-in away; a later ACP start that fails gives it back
// rather than leaving agy signed out.
TEST_F(AuthAgyKind, AFailedAcpStartPutsBackTheSignInAnEarlierFlowTookAway) {
  agy_holds(signin("old", "old@example.com", "r-old"));
  std::ofstream(agy_path_) << "#!/bin/sh\necho 'usage: agy acp [--help]'\nexit 0\n";
  fs::permissions(agy_path_, fs::perms::owner_all);
  auto terminal = start();
  ASSERT_TRUE(terminal) << error_of(terminal);
  EXPECT_EQ(terminal->login_surface, "terminal");
  EXPECT_FALSE(agy_credential());
  // agy updated to one with the ACP sign-in, which closes its output before any link.
  ag::testing::write_fake_agy(bin_);
  ScopedEnv mode("FAKE_AGY_MODE", "close");
  auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key, "agy.account.acp_no_auth_url");
  ASSERT_TRUE(agy_credential());
  EXPECT_EQ((*agy_credential())["token"]["refresh_token"], "r-old");
  EXPECT_TRUE(state_->flows.empty());
}

TEST_F(AuthAgyKind, TheProbeIsCachedUntilTheAgyFileChanges) {
  const fs::path log = dir_.path() / "agy.log";
  ScopedEnv log_env("FAKE_AGY_LOG", log.string());
  auto probes = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line == "acp --help" ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(start());
  EXPECT_EQ(probes(), 1);
  std::ofstream(agy_path_, std::ios::app) << "# a newer agy\n";
  auto again = start();
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(again->login_surface, "acp");
  EXPECT_EQ(probes(), 2);
  // Only the last start's flow is pending.
  EXPECT_EQ(state_->flows.size(), 1u);
}

TEST_F(AuthAgyKind, NothingInstalledNamesBothSurfaces) {
  cli_ = false;
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().display().find("未找到 Antigravity CLI"), std::string::npos);
}

TEST_F(AuthAgyKind, StatusNamesAnUnstoredSignInAndRefreshesAStoredOne) {
  json::Value bare{{"token", {{"access_token", "a"}, {"refresh_token", "r-x"}}}};
  bare["id_token"] = "eyJhbGciOiJub25lIn0." +
                     models::base64url_encode(json::dump_compact(json::Value{{"sub", "abcdefghij"}})) +
                     ".";
  agy_holds(bare);
  auto first = status();
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(first->uncollected_login, "Google (abcdef)");
  EXPECT_FALSE(first->default_account_id);
  EXPECT_TRUE(first->accounts.empty());
  EXPECT_FALSE(first->authenticated);

  store_account("s1", signin("s1", "s1@example.com", "r-old"));
  agy_holds(signin("s1", "s1@example.com", "r-new"));
  auto second = status();
  ASSERT_TRUE(second) << error_of(second);
  EXPECT_FALSE(second->uncollected_login);
  EXPECT_EQ(second->default_account_id, "s1");
  ASSERT_EQ(second->accounts.size(), 1u);
  EXPECT_TRUE(second->accounts[0].is_default);
  EXPECT_EQ((*state_->store.accounts.at("s1").credential.plain)["token"]["refresh_token"], "r-new");
}

TEST_F(AuthAgyKind, TheDefaultRebuildsTheTrayOnlyWhenACardWasSwitchedAndRefreshesItUnlessItsWorkerFailed) {
  bool card = false;
  std::vector<std::string> asked;
  deps_.switch_agy_default = [&](const std::string& id) -> Result<bool> {
    asked.push_back(id);
    return card;
  };
  int rebuilds = 0;
  deps_.rebuild_tray = [&] { ++rebuilds; };
  ASSERT_TRUE(run(set_default_account(deps_, "auth_set_default_account", "agy_oauth", "s1")));
  EXPECT_EQ(tray_, 1);
  EXPECT_EQ(rebuilds, 0);
  card = true;
  ASSERT_TRUE(run(set_default_account(deps_, "auth_set_default_account", "agy_oauth", "s2")));
  EXPECT_EQ(tray_, 2);  // the usual refresh, and the rebuild at once for the card
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(asked, (std::vector<std::string>{"s1", "s2"}));
  // A switch that fails still refreshes the tray; a worker that fails answers at once.
  deps_.switch_agy_default = [](const std::string&) -> Result<bool> {
    return fail(AppError::message("boom"));
  };
  EXPECT_EQ(error_of(run(set_default_account(deps_, "auth_set_default_account", "agy_oauth", "s3"))),
            "boom");
  EXPECT_EQ(tray_, 3);
  deps_.switch_agy_default = [](const std::string&) -> Result<bool> {
    throw std::runtime_error("worker gone");
  };
  EXPECT_NE(error_of(run(set_default_account(deps_, "auth_set_default_account", "agy_oauth", "s4")))
                .find("worker gone"),
            std::string::npos);
  EXPECT_EQ(tray_, 3);
  EXPECT_EQ(rebuilds, 1);
}

}  // namespace
}  // namespace tallowby::commands::auth
