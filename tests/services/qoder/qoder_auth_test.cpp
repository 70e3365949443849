// The Qoder account status and the saved-login commands against a fake `qodercli` on PATH whose
// `status --output json` prints what the test put in place (or exits 1).
#include "services/accounts/qoder/qoder_auth.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"
#include "tools/qoder/qoder_accounts.hpp"

namespace tallowby::services::accounts::qoder {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::ScopedEnv;

// The fake's answer depends on the live login: it reads the user blob from the config folder and
// prints the JSON file of that name. With live("blob-a") in place it prints blob-a.json, so a
// switch that rewrites the user file changes what the CLI says next, as a real change of account
// would.
class QoderAuthTest : public ::testing::Test {
 protected:
  QoderAuthTest() {
    // Answers for the live login: the status file named after the user blob, else signed out.
    write(bin_ / "qodercli", R"SH(#!/bin/sh
[ "$1" = status ] || exit 2
user=$(cat "$QODER_CONFIG_DIR/.auth/user" 2>/dev/null)
if [ -f "$QODER_FAKE/$user.json" ]; then cat "$QODER_FAKE/$user.json"; else echo '{"logged_in":false}'; fi
exit "$(cat "$QODER_FAKE/exit" 2>/dev/null || echo 0)"
)SH");
    // Without the execute bit the script could not be started from PATH.
    fs::permissions(bin_ / "qodercli", fs::perms::owner_all);
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // any child process reads it.
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // What the CLI says while `user` is the live login.
  void status(std::string_view user, std::string_view json, int exit_code = 0) {
    // The JSON is kept per user, but there is a single exit file: the last call decides the exit
    // code for every user.
    write(fake_ / (std::string(user) + ".json"), json);
    write(fake_ / "exit", std::to_string(exit_code));
  }
  void live(std::string_view user) {
    write(config_ / ".auth" / "machine_id", "m-1");
    write(config_ / ".auth" / "user", user);
  }
  // The placeholder keeps a missing file apart from an empty one.
  std::string live_user() {
    return core::fs::read_file_bytes(config_ / ".auth" / "user").value_or("<none>");
  }

  // Declared first because the paths and environment values below are built from it.
  tallowby::testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path fake_ = dir_.path() / "fake";
  fs::path config_ = dir_.path() / ".qoder";
  ScopedEnv home_{"TALLOWBY_TEST_HOME", dir_.path().string()};
  // The system folders stay on PATH because the script itself calls cat.
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  ScopedEnv fake_env_{"QODER_FAKE", fake_.string()};
  ScopedEnv config_env_{"QODER_CONFIG_DIR", config_.string()};
  ScopedEnv env_{"QODER_ENV", std::nullopt};
};

TEST_F(QoderAuthTest, StatusRunFailuresAndTheMissingCli) {
  live("blob-a");
  // The output alone would count as signed in; the exit code of 1 must win over it.
  status("blob-a", R"({"logged_in":true})", 1);
  EXPECT_EQ(run_qoder_status(config_, false, false).error().display(),
            "Cannot read Qoder account status. Retry or update Qoder CLI");
  // This also sets the exit code back to 0. The JSON is valid but lacks logged_in, which gives the
  // advice to update and not the one to retry first.
  status("blob-a", R"({"email":"a@x.test"})");
  EXPECT_EQ(run_qoder_status(config_, false, false).error().display(),
            "Cannot read Qoder account status. Update Qoder CLI and retry");
  ScopedEnv no_cli{"PATH", "/nonexistent"};
  // A missing CLI is a normal state to show, so the call succeeds with installed set to false.
  auto missing = collect_qoder_auth_status(false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->installed);
}

TEST_F(QoderAuthTest, AnUnsavedLoginIsReportedThenImported) {
  live("blob-a");
  status("blob-a", R"({"logged_in":true,"email":"a@x.test","plan":"pro"})");
  auto first = collect_qoder_auth_status(false);
  ASSERT_TRUE(first) << first.error().display();
  // The login is named by its email while no saved account matches it; importing it clears the
  // field.
  EXPECT_EQ(first->uncollected_login, "a@x.test");
  EXPECT_TRUE(first->accounts.empty());

  auto imported = import_current_qoder_account(false);
  ASSERT_TRUE(imported) << imported.error().display();
  ASSERT_EQ(imported->accounts.size(), 1u);
  EXPECT_TRUE(imported->accounts[0].is_current);
  EXPECT_EQ(imported->current_account_id, imported->accounts[0].id);
  EXPECT_EQ(imported->uncollected_login, std::nullopt);
  // Importing again finds the same account.
  ASSERT_TRUE(import_current_qoder_account(false));
  EXPECT_EQ(collect_qoder_auth_status(false)->accounts.size(), 1u);
  // The catalog stores login credentials, so only its owner may read or write it.
  EXPECT_EQ(fs::status(tools::qoder::qoder_catalog_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The CLI is still signed in, but through an external source, so no saved account may be marked
  // as current.
  status("blob-a", R"({"logged_in":true,"auth_source":"external"})");
  auto external = collect_qoder_auth_status(false);
  ASSERT_TRUE(external);
  EXPECT_EQ(external->current_account_id, std::nullopt);
}

TEST_F(QoderAuthTest, SwitchingWritesTheSavedLoginAndPutsTheOldOneBackWhenItExpired) {
  status("blob-a", R"({"logged_in":true,"email":"a@x.test"})");
  status("blob-b", R"({"logged_in":true,"email":"b@x.test"})");
  live("blob-a");
  const std::string a = import_current_qoder_account(false)->accounts[0].id;
  live("blob-b");
  // Two accounts are saved by now, so the id is taken from the current account and not from a list
  // position.
  const std::string b = import_current_qoder_account(false)->current_account_id.value();
  ASSERT_NE(a, b);

  auto switched = use_qoder_account(false, a);
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(live_user(), "blob-a");
  EXPECT_EQ(switched->current_account_id, a);

  // b's login no longer works at the service: the switch is undone.
  fs::remove(fake_ / "blob-b.json");
  // With its JSON file removed, the fake answers logged_in false once blob-b is live. The status
  // is therefore asked after the login was written, and the failure has to put blob-a back.
  auto expired = use_qoder_account(false, b);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().display(), "This Qoder login has expired. Add the account again");
  EXPECT_EQ(live_user(), "blob-a");
}

TEST_F(QoderAuthTest, SwitchingIsRefusedWhileAnUnsavedLoginIsLive) {
  live("blob-a");
  status("blob-a", R"({"logged_in":true,"email":"a@x.test"})");
  const std::string a = import_current_qoder_account(false)->accounts[0].id;
  // This login exists only in the live folder. Overwriting it with the saved one would lose it,
  // which is why the switch must be refused first.
  live("blob-other");
  status("blob-other", R"({"logged_in":true,"email":"other@x.test"})");
  auto refused = use_qoder_account(false, a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Qoder is signed in as other@x.test, which is not in the account list yet. Collect it "
            "first, or sign out in Qoder, before switching");
  // The refusal came before anything was written.
  EXPECT_EQ(live_user(), "blob-other");
}

}  // namespace
}  // namespace tallowby::services::accounts::qoder
