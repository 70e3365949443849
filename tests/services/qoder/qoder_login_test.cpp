// The Qoder sign-in against a fake `qodercli` on PATH: `login` prints what the test gave it and
// writes a login into QODER_CONFIG_DIR (or hangs, or floods its output); `status --output json`
// answers for the login in the folder it is pointed at.
#include "services/accounts/qoder/qoder_login.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "proxy/proxy_fixture.hpp"
#include "tools/qoder/qoder_accounts.hpp"

namespace tallowby::services::accounts::qoder {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::ScopedEnv;

// The mode file picks the behaviour of login; without one it signs in normally. "hang" records the
// process ids of the shell and of its background sleep, so a test can watch both end. "flood"
// prints 3000 lines of 31 bytes, 93,000 bytes in all, and then sleeps, so it does not end soon by
// itself. A normal login keeps an existing machine_id. The status branch builds the email from the
// user file of whatever config folder it is given.
constexpr std::string_view kFakeQoder = R"SH(#!/bin/sh
if [ "$1" = status ]; then
  user=$(cat "$QODER_CONFIG_DIR/.auth/user" 2>/dev/null)
  if [ -n "$user" ]; then echo "{\"logged_in\":true,\"email\":\"$user@x.test\"}"; else echo '{"logged_in":false}'; fi
  exit 0
fi
[ "$1" = login ] || exit 2
case "$(cat "$QODER_FAKE/mode" 2>/dev/null)" in
  hang) echo $$ > "$QODER_FAKE/pid"; sleep 60 & echo $! > "$QODER_FAKE/child"; wait; exit 0;;
  flood) i=0; while [ $i -lt 3000 ]; do echo "012345678901234567890123456789"; i=$((i+1)); done; sleep 30; exit 0;;
esac
cat "$QODER_FAKE/urls" 2>/dev/null
mkdir -p "$QODER_CONFIG_DIR/.auth"
[ -f "$QODER_CONFIG_DIR/.auth/machine_id" ] || printf m-1 > "$QODER_CONFIG_DIR/.auth/machine_id"
printf "$(cat "$QODER_FAKE/new_user")" > "$QODER_CONFIG_DIR/.auth/user"
exit 0
)SH";

// A test writes the fake's control files, calls start() for a flow id and polls it with
// finished(). The CLI runs as a real child process, so its effects are waited for and not assumed
// to be there at once.
class QoderLoginTest : public ::tallowby::proxy::testing::RuntimeTest {
 protected:
  QoderLoginTest() {
    write(bin_ / "qodercli", kFakeQoder);
    fs::permissions(bin_ / "qodercli", fs::perms::owner_all);
    write(fake_ / "new_user", "newbie");
    // Test domains take the service's place in the check on printed links.
    options_.domain = "qoder.test";
    options_.domain_alt = "qoder-alt.test";
  }
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Gives an empty flow id when the start fails, after recording the failure.
  std::string start(std::optional<std::string> account = std::nullopt) {
    auto flow = run(start_qoder_login(state_, false, std::move(account), options_));
    EXPECT_TRUE(flow) << (flow ? "" : flow.error().display());
    return flow ? *flow : std::string();
  }
  // Polls until the flow completes or carries an error. value() throws when the poll itself fails,
  // as it does for a cancelled flow, so such a test polls directly.
  QoderLoginProgress finished(const std::string& flow) {
    QoderLoginProgress last;
    EXPECT_TRUE(tallowby::testing::eventually([&] {
      last = poll_qoder_login(*state_, flow).value();
      return last.complete || last.error;
    }));
    return last;
  }
  // Signal 0 delivers nothing and only checks that the process exists. A file that is missing or
  // still empty counts as not alive, which covers the moment before the script has written its id.
  // An ended process still counts as alive until it is reaped.
  static bool alive(const fs::path& pid_file) {
    const std::string text = core::fs::read_file_bytes(pid_file).value_or("");
    return !text.empty() && ::kill(std::stoi(text), 0) == 0;
  }

  tallowby::testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path fake_ = dir_.path() / "fake";
  fs::path config_ = dir_.path() / ".qoder";
  ScopedEnv home_{"TALLOWBY_TEST_HOME", dir_.path().string()};
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  ScopedEnv fake_env_{"QODER_FAKE", fake_.string()};
  ScopedEnv config_env_{"QODER_CONFIG_DIR", config_.string()};
  ScopedEnv env_{"QODER_ENV", std::nullopt};
  // The sign-in's isolated folder is made in the program's private temporary folder, here one
  // of this test's own.
  fs::path runtime_ = [this] {
    // The folder is created while the member is initialised, so it exists before XDG_RUNTIME_DIR
    // names it.
    fs::create_directories(dir_.path() / "run");
    return dir_.path() / "run";
  }();
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.string()};
  std::shared_ptr<QoderAuthState> state_ = std::make_shared<QoderAuthState>();
  QoderLoginOptions options_;
};

TEST_F(QoderLoginTest, AddsTheNewLoginWithoutTouchingTheLiveOne) {
  write(config_ / ".auth" / "machine_id", "m-1");
  write(config_ / ".auth" / "user", "current");
  // Only the first link qualifies, with the spaces around it trimmed. The second is plain http,
  // and the third has the service's domain only in its path.
  write(fake_ / "urls",
        "Open this page:\n   https://login.qoder.test/device?c=1   \nhttp://qoder.test/x\n"
        "https://evil.test/qoder.test\n");
  const auto done = finished(start());
  ASSERT_TRUE(done.complete) << done.error.value_or("");
  EXPECT_EQ(done.auth_url, "https://login.qoder.test/device?c=1");
  // The fake writes its login to the config folder it is given, so an unchanged user file shows
  // that the sign-in ran in a folder of its own.
  EXPECT_EQ(*core::fs::read_file_bytes(config_ / ".auth" / "user"), "current");
  const auto catalog = tools::qoder::load_qoder_account_catalog(tools::qoder::qoder_catalog_path());
  ASSERT_TRUE(catalog);
  // Saved accounts are grouped under a key made from the edition and the config folder.
  const auto& list = (*catalog)["scopes"][tools::qoder::qoder_scope_key(false, config_)];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], done.account_id);
  EXPECT_EQ(list[0]["credential"]["encryptedUser"], "newbie");
  // The address comes from a status run against the new login, where the fake builds it from
  // "newbie" and not from "current".
  EXPECT_EQ(list[0]["profile"]["email"], "newbie@x.test");
  // The isolated folder is gone.
  EXPECT_TRUE(fs::is_empty(runtime_ / "quillmark-tallowby"));
}

// The Qoder CLI installed only in its own folder, off PATH, still signs in.
TEST_F(QoderLoginTest, FindsTheCliInItsOwnFolderOffPath) {
  fs::create_directories(config_ / "bin");
  // Moved and not copied, so the search through PATH finds nothing.
  fs::rename(bin_ / "qodercli", config_ / "bin" / "qodercli");
  write(fake_ / "urls", "https://login.qoder.test/device?c=2\n");
  const auto done = finished(start());
  ASSERT_TRUE(done.complete) << done.error.value_or("");
  EXPECT_EQ(done.auth_url, "https://login.qoder.test/device?c=2");
  EXPECT_TRUE(done.account_id);
}

TEST_F(QoderLoginTest, UrlsOffTheServiceDomainsAreNotPublished) {
  // Each link breaks one rule: no https, an explicit port, a user name before the host, and a host
  // that merely begins with the service's domain.
  write(fake_ / "urls",
        "http://login.qoder.test/a\nhttps://login.qoder.test:8443/a\n"
        "https://user@login.qoder.test/a\nhttps://qoder.test.evil.test/a\n");
  const auto done = finished(start());
  // A rejected link is only withheld from the progress; the sign-in itself still completes.
  EXPECT_TRUE(done.complete);
  EXPECT_EQ(done.auth_url, std::nullopt);
}

TEST_F(QoderLoginTest, FloodedOutputAndAHungCliEndTheSignInAndLeaveNoProcess) {
  write(fake_ / "mode", "flood");
  // The error must name the output, which shows that the sign-in ended because of the flood and
  // not at its time limit.
  EXPECT_EQ(finished(start()).error, "Unexpected Qoder login output");

  write(fake_ / "mode", "hang");
  // Short enough for a quick test, yet it leaves time to see the child running and to try a second
  // sign-in.
  options_.cli_timeout = std::chrono::milliseconds(1500);
  const std::string flow = start();
  ASSERT_TRUE(tallowby::testing::eventually([&] { return alive(fake_ / "child"); }));
  // One sign-in per edition at a time.
  auto second = run(start_qoder_login(state_, false, std::nullopt, options_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "A Qoder login is already in progress for this edition");
  EXPECT_EQ(finished(flow).error, "Qoder login timed out. Please retry");
  // Both ids are checked because ending the shell alone would leave its background sleep running.
  EXPECT_TRUE(tallowby::testing::eventually(
      [&] { return !alive(fake_ / "pid") && !alive(fake_ / "child"); }));
}

TEST_F(QoderLoginTest, CancelStopsTheCli) {
  write(fake_ / "mode", "hang");
  const std::string flow = start();
  // Waiting for the child first makes sure that there is a running process for the cancel to stop.
  ASSERT_TRUE(tallowby::testing::eventually([&] { return alive(fake_ / "child"); }));
  run(cancel_qoder_login(*state_, flow));
  // After a cancel the poll itself fails, instead of returning a progress that carries an error.
  EXPECT_EQ(poll_qoder_login(*state_, flow).error().display(),
            "Qoder login expired or was cancelled");
  EXPECT_TRUE(tallowby::testing::eventually([&] { return !alive(fake_ / "child"); }));
}

}  // namespace
}  // namespace tallowby::services::accounts::qoder
