// The journaled switch of Claude Code's default sign-in between managed accounts, on temporary
// homes: what each starting position leaves in the files, the failures that cancel a switch, and
// recovery after a failure at any write or a killed switching process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "services/accounts/claude/snapshot/snapshot.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::accounts::claude::snapshot {
namespace {

namespace fs = std::filesystem;
namespace tcc = tools::claude_code;
using tallowby::testing::j;
using tallowby::testing::mode_of;
using tallowby::testing::write_text;

constexpr std::string_view kIdA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kIdB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kKeyA = "ua:org";
const std::string kKeyB = "ub:org";
const std::string kKeyX = "ux:org";

json::Value credentials(std::string_view who, bool refresh = true) {
  json::Value oauth = {{"accessToken", "at-" + std::string(who)},
                       {"refreshTokenExpiresAt", 4102444800},  // 2100, in seconds
                       {"subscriptionType", "max"}};
  if (refresh) {
    oauth["refreshToken"] = "rt-" + std::string(who);
  }
  return {{"claudeAiOauth", oauth}, {"organizationUuid", "org"}};
}

json::Value profile(std::string_view uuid) {
  return {{"oauthAccount",
           {{"accountUuid", std::string(uuid)},
            {"organizationUuid", "org"},
            {"emailAddress", std::string(uuid) + "@x"}}},
          {"projects", json::Value::object()}};
}

std::optional<json::Value> read_json(const fs::path& p) {
  return tcc::load_json_value_or_none(p);
}

std::string refresh_token_at(const fs::path& config_root) {
  auto c = read_json(config_root / ".credentials.json");
  if (!c || !c->contains("claudeAiOauth") || !(*c)["claudeAiOauth"].contains("refreshToken")) {
    return {};
  }
  return (*c)["claudeAiOauth"]["refreshToken"].get<std::string>();
}

class ClaudeSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts::claude_account::StoreFile store;
    for (auto id : {kIdA, kIdB}) {
      store.accounts[std::string(id)] = {.local_id = std::string(id), .added_at = 1};
      fs::create_directories(dir(id));
    }
    ASSERT_TRUE(save_claude_account_store(app_, StoreFileState::Missing, store));
  }

  fs::path dir(std::string_view id) const {
    return claude_account_config_dir(app_, std::string(id));
  }
  fs::path default_root() const { return home_.path() / ".claude"; }

  void put_default(const std::optional<json::Value>& creds, const std::optional<json::Value>& prof) {
    if (creds) {
      write_text(default_root() / ".credentials.json", json::dump_pretty(*creds));
    }
    if (prof) {
      write_text(home_.path() / ".claude.json", json::dump_pretty(*prof));
    }
  }
  void put_account(std::string_view id, const std::optional<json::Value>& creds,
                   std::string_view uuid) {
    if (creds) {
      write_text(dir(id) / ".credentials.json", json::dump_pretty(*creds));
    }
    write_text(dir(id) / ".claude.json", json::dump_pretty(profile(uuid)));
  }

  ClaudeSwitchContext ctx() const {
    ClaudeSwitchContext c = file_switch_context(home_.path(), app_);
    // A dead holder's lock directories are taken at once; a live one is waited on briefly.
    c.refresh_lock = {std::chrono::milliseconds(0), std::chrono::milliseconds(300)};
    c.storage_lock = {std::chrono::milliseconds(0), std::chrono::milliseconds(300)};
    return c;
  }

  Result<ClaudeSwitchOutcome> switch_to_b(const ClaudeSwitchContext& c) const {
    return switch_claude_account(c, kKeyB, dir(kIdB), false);
  }

  // What must hold after any switch, finished or abandoned: no sign-in is lost, and the journal
  // is gone or done.
  void expect_settled() const {
    auto state = load_claude_account_snapshot(app_);
    EXPECT_TRUE(!state.journal || state.journal->step == JournalStep::Done);
    const std::string on_default = refresh_token_at(default_root());
    const std::string in_a = refresh_token_at(dir(kIdA));
    const std::string in_b = refresh_token_at(dir(kIdB)) + refresh_token_at(dir(kIdB).string() + ".prev");
    EXPECT_TRUE(on_default == "rt-a" || in_a == "rt-a") << on_default << " / " << in_a;
    EXPECT_TRUE(on_default == "rt-b" || in_b == "rt-b") << on_default << " / " << in_b;
    if (on_default == "rt-b") {
      EXPECT_EQ(tcc::load_json_value_or_none(home_.path() / ".claude.json")
                    .value()["oauthAccount"]["accountUuid"],
                "ub");
    }
  }

  tallowby::testing::TempDir home_;
  fs::path app_ = home_.path() / "app";
};

TEST_F(ClaudeSwitchTest, SwitchFromAManagedAccountParksItsSignInPrivately) {
  put_default(credentials("a"), profile("ua"));
  put_account(kIdA, std::nullopt, "ua");
  put_account(kIdB, credentials("b"), "ub");

  auto outcome = switch_to_b(ctx());
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->kind, ClaudeSwitchOutcome::Kind::SwitchedAndParked);
  EXPECT_EQ(outcome->parked_key, kKeyA);
  EXPECT_EQ(outcome->parked_dir, dir(kIdA));
  EXPECT_EQ(refresh_token_at(default_root()), "rt-b");
  EXPECT_EQ(refresh_token_at(dir(kIdA)), "rt-a");
  EXPECT_EQ(refresh_token_at(dir(kIdB)), "");  // the target's own copy is gone
  EXPECT_EQ(read_json(home_.path() / ".claude.json").value()["oauthAccount"]["accountUuid"], "ub");
  // Tokens the program parks are the user's alone, whatever the umask.
  EXPECT_EQ(mode_of(dir(kIdA) / ".credentials.json"), 0600u);
  auto state = load_claude_account_snapshot(app_);
  ASSERT_TRUE(state.journal);
  EXPECT_EQ(state.journal->step, JournalStep::Done);
  EXPECT_EQ(state.login_expiry.at(kKeyA), 4102444800000);
  finish_pending_claude_snapshot(app_);
  EXPECT_FALSE(load_claude_account_snapshot(app_).journal);
}

TEST_F(ClaudeSwitchTest, StartingPositions) {
  struct Case {
    std::string name;
    std::optional<json::Value> default_creds;
    std::optional<json::Value> default_profile;
    ClaudeSwitchOutcome::Kind kind;
    std::string default_token_after;
  };
  json::Value no_refresh = credentials("old", false);
  no_refresh["mcpOAuth"] = json::Value::object();
  const Case cases[] = {
      {"already the default", credentials("b"), profile("ub"),
       ClaudeSwitchOutcome::Kind::NotSwitched, "rt-b"},
      {"no default credentials", std::nullopt, std::nullopt, ClaudeSwitchOutcome::Kind::Switched,
       "rt-b"},
      {"default without refresh token", no_refresh, profile("ux"),
       ClaudeSwitchOutcome::Kind::Switched, "rt-b"},
      {"unmanaged owner", credentials("x"), profile("ux"),
       ClaudeSwitchOutcome::Kind::SwitchedAndParked, "rt-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(default_root());
    fs::remove(home_.path() / ".claude.json");
    fs::remove(snapshot_path(app_));
    fs::remove_all(app_ / "claude-login-stash");
    put_default(c.default_creds, c.default_profile);
    put_account(kIdB, c.kind == ClaudeSwitchOutcome::Kind::NotSwitched ? std::nullopt
                                                                      : std::optional(credentials("b")),
                "ub");
    const auto before = fs::exists(default_root() / ".credentials.json")
                            ? tallowby::testing::read_file(default_root() / ".credentials.json")
                            : std::string();
    auto outcome = switch_to_b(ctx());
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_EQ(refresh_token_at(default_root()), c.default_token_after);
    auto state = load_claude_account_snapshot(app_);
    if (c.kind == ClaudeSwitchOutcome::Kind::NotSwitched) {
      EXPECT_EQ(tallowby::testing::read_file(default_root() / ".credentials.json"), before);
      EXPECT_FALSE(fs::exists(snapshot_path(app_)));
      continue;
    }
    ASSERT_TRUE(state.journal);
    if (!c.default_creds) {
      EXPECT_EQ(read_json(default_root() / ".credentials.json"),
                merge_claude_sign_in(std::nullopt, credentials("b")));
      EXPECT_FALSE(state.journal->before_account);
      EXPECT_FALSE(state.journal->before_owner);
    }
    if (c.name == "default without refresh token") {
      auto now = read_json(default_root() / ".credentials.json").value();
      EXPECT_TRUE(now.contains("mcpOAuth"));
      EXPECT_EQ(state.journal->before_account, claude_sign_in_fingerprint(no_refresh));
      EXPECT_FALSE(fs::exists(app_ / "claude-login-stash"));
    }
    if (c.name == "unmanaged owner") {
      const fs::path stash = claude_login_stash_config_dir(app_, kKeyX);
      EXPECT_EQ(outcome->parked_dir, stash);
      EXPECT_EQ(refresh_token_at(stash), "rt-x");
      EXPECT_EQ(mode_of(stash / ".credentials.json"), 0600u);
      EXPECT_EQ(mode_of(stash) & 0777u, 0700u);
      EXPECT_FALSE(state.login_expiry.contains(kKeyX));
    }
  }
}

TEST_F(ClaudeSwitchTest, ASlotHoldingAnotherLiveSignInIsBackedUpFirst) {
  put_default(credentials("a"), profile("ua"));
  put_account(kIdA, credentials("a-older-login-of-someone"), "ua");
  put_account(kIdB, credentials("b"), "ub");
  ASSERT_TRUE(switch_to_b(ctx()));
  const fs::path backup = claude_account_backup_dir(dir(kIdA));
  EXPECT_EQ(refresh_token_at(backup), "rt-a-older-login-of-someone");
  EXPECT_EQ(mode_of(backup / ".credentials.json"), 0600u);
  EXPECT_EQ(mode_of(backup) & 0777u, 0700u);
  EXPECT_EQ(refresh_token_at(dir(kIdA)), "rt-a");
}

TEST_F(ClaudeSwitchTest, SwitchesFromTheBackupAndDeletesIt) {
  put_default(credentials("a"), profile("ua"));
  put_account(kIdA, std::nullopt, "ua");
  put_account(kIdB, std::nullopt, "ub");
  const fs::path backup = claude_account_backup_dir(dir(kIdB));
  write_text(backup / ".credentials.json", json::dump_pretty(credentials("b")));
  ASSERT_TRUE(switch_to_b(ctx()));
  EXPECT_EQ(refresh_token_at(default_root()), "rt-b");
  EXPECT_FALSE(fs::exists(backup / ".credentials.json"));
}

TEST_F(ClaudeSwitchTest, TargetProblemsChangeNothing) {
  struct Case {
    std::string name;
    std::optional<json::Value> target_creds;
    bool target_profile;
    std::string uuid;
    std::string key;
  };
  json::Value expired = credentials("b");
  expired["claudeAiOauth"]["refreshTokenExpiresAt"] = 1000;
  const Case cases[] = {
      {"no sign-in", std::nullopt, true, "ub", "claude.snapshot.target_signed_out"},
      {"expired", expired, true, "ub", "claude.snapshot.target_signed_out"},
      {"no profile", credentials("b"), false, "ub", "claude.snapshot.target_profile_missing"},
      {"another account", credentials("b"), true, "uz", "claude.snapshot.target_mismatch"},
  };
  put_default(credentials("a"), profile("ua"));
  put_account(kIdA, std::nullopt, "ua");
  const std::string before = tallowby::testing::read_file(default_root() / ".credentials.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir(kIdB));
    fs::create_directories(dir(kIdB));
    if (c.target_creds) {
      write_text(dir(kIdB) / ".credentials.json", json::dump_pretty(*c.target_creds));
    }
    if (c.target_profile) {
      write_text(dir(kIdB) / ".claude.json", json::dump_pretty(profile(c.uuid)));
    }
    auto outcome = switch_to_b(ctx());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().key, c.key);
    EXPECT_EQ(tallowby::testing::read_file(default_root() / ".credentials.json"), before);
    EXPECT_FALSE(load_claude_account_snapshot(app_).journal);
  }
}

TEST_F(ClaudeSwitchTest, CredentialsChangedBetweenTheTwoReadsCancelTheSwitch) {
  put_default(credentials("a"), profile("ua"));
  put_account(kIdA, std::nullopt, "ua");
  put_account(kIdB, credentials("b"), "ub");
  ClaudeSwitchContext c = ctx();
  auto reads = std::make_shared<int>(0);
  auto real_read = c.store.read;
  const fs::path default_file = default_root() / ".credentials.json";
  c.store.read = [=, this](const ClaudePaths& at) {
    if (at == ClaudePaths::home(home_.path()) && ++*reads == 2) {
      // Claude Code refreshes its token between the switch's two reads.
      json::Value refreshed = credentials("a");
      refreshed["claudeAiOauth"]["accessToken"] = "at-a-refreshed";
      write_text(default_file, json::dump_pretty(refreshed));
    }
    return real_read(at);
  };
  auto outcome = switch_to_b(c);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().key, "claude.snapshot.changed");
  EXPECT_FALSE(load_claude_account_snapshot(app_).journal);
  EXPECT_EQ(refresh_token_at(default_root()), "rt-a");
}

TEST_F(ClaudeSwitchTest, AProfileWriteFailingAfterTheCommitIsFinishedByRecovery) {
  put_default(credentials("a"), profile("ua"));
  put_account(kIdA, std::nullopt, "ua");
  put_account(kIdB, credentials("b"), "ub");
  ClaudeSwitchContext c = ctx();
  auto real_write = c.write_profile;
  const fs::path default_config = home_.path() / ".claude.json";
  c.write_profile = [=](const fs::path& config, const std::optional<json::Value>& account) -> Status {
    if (config == default_config) {
      return fail(AppError::message("disk full"));
    }
    return real_write(config, account);
  };
  auto outcome = switch_to_b(c);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(load_claude_account_snapshot(app_).journal.value().step, JournalStep::Committed);

  std::lock_guard guard(claude_account_lock());
  ASSERT_TRUE(recover_unfinished_claude_switch(ctx()));
  EXPECT_EQ(load_claude_account_snapshot(app_).journal.value().step, JournalStep::Done);
  expect_settled();
}

TEST_F(ClaudeSwitchTest, RecoverySettlesTheFilesAfterAFailureAtEveryWrite) {
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    fs::remove_all(home_.path() / ".claude");
    fs::remove(home_.path() / ".claude.json");
    fs::remove(snapshot_path(app_));
    fs::remove_all(claude_account_backup_dir(dir(kIdA)));
    put_default(credentials("a"), profile("ua"));
    put_account(kIdA, credentials("a-other"), "ua");
    put_account(kIdB, credentials("b"), "ub");
    ClaudeSwitchContext c = ctx();
    auto writes = std::make_shared<int>(0);
    auto counted = [writes, fail_at]() { return ++*writes == fail_at; };
    auto write = c.store.write;
    auto remove = c.store.remove;
    auto profile_write = c.write_profile;
    c.store.write = [=](const ClaudePaths& at, const json::Value& v) -> Status {
      return counted() ? fail(AppError::message("injected")) : write(at, v);
    };
    c.store.remove = [=](const ClaudePaths& at) -> Status {
      return counted() ? fail(AppError::message("injected")) : remove(at);
    };
    c.write_profile = [=](const fs::path& p, const std::optional<json::Value>& v) -> Status {
      return counted() ? fail(AppError::message("injected")) : profile_write(p, v);
    };
    auto outcome = switch_to_b(c);
    {
      std::lock_guard guard(claude_account_lock());
      ASSERT_TRUE(recover_unfinished_claude_switch(ctx()));
    }
    expect_settled();
    if (*writes < fail_at) {
      EXPECT_TRUE(outcome);
      break;  // every write point has been failed once
    }
  }
}

TEST_F(ClaudeSwitchTest, RecoverySettlesTheFilesAfterTheSwitchingProcessIsKilled) {
  for (int stop_at = 1; stop_at <= 8; ++stop_at) {
    SCOPED_TRACE(stop_at);
    fs::remove_all(home_.path() / ".claude");
    fs::remove(home_.path() / ".claude.json");
    fs::remove(snapshot_path(app_));
    put_default(credentials("a"), profile("ua"));
    put_account(kIdA, std::nullopt, "ua");
    put_account(kIdB, credentials("b"), "ub");
    const fs::path reached = home_.path() / "reached";
    fs::remove(reached);
    ClaudeSwitchContext c = ctx();
    auto write = c.store.write;
    auto writes = std::make_shared<int>(0);
    // The child stops for good before its stop_at-th credentials write and is killed there.
    c.store.write = [=](const ClaudePaths& at, const json::Value& v) -> Status {
      if (++*writes == stop_at) {
        write_text(reached, "1");
        for (;;) {
          ::pause();
        }
      }
      return write(at, v);
    };
    const pid_t child = tallowby::testing::fork_running([&] {
      (void)switch_to_b(c);
      write_text(reached, "done");
      for (;;) {
        ::pause();
      }
    });
    ASSERT_GT(child, 0);
    ASSERT_TRUE(tallowby::testing::eventually([&] { return fs::exists(reached); }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    {
      std::lock_guard guard(claude_account_lock());
      ASSERT_TRUE(recover_unfinished_claude_switch(ctx()));
    }
    expect_settled();
  }
}

TEST_F(ClaudeSwitchTest, ReturningTheLoginLeavesTheDefaultSignedOut) {
  put_default(std::nullopt, std::nullopt);
  put_account(kIdB, credentials("b"), "ub");
  ASSERT_TRUE(switch_to_b(ctx()));
  ASSERT_TRUE(return_claude_login_to_account(ctx(), kKeyB, dir(kIdB)));
  EXPECT_FALSE(fs::exists(default_root() / ".credentials.json"));
  EXPECT_EQ(refresh_token_at(dir(kIdB)), "rt-b");
  EXPECT_FALSE(read_json(home_.path() / ".claude.json").value().contains("oauthAccount"));
}

TEST_F(ClaudeSwitchTest, SwitchingBackToAStashedLoginDeletesTheStash) {
  put_default(credentials("x"), profile("ux"));
  put_account(kIdB, credentials("b"), "ub");
  auto outcome = switch_to_b(ctx());
  ASSERT_TRUE(outcome);
  finish_pending_claude_snapshot(app_);
  ASSERT_TRUE(switch_back_to_claude_login(ctx(), kKeyX, outcome->parked_dir));
  EXPECT_EQ(refresh_token_at(default_root()), "rt-x");
  EXPECT_EQ(refresh_token_at(dir(kIdB)), "rt-b");
  EXPECT_FALSE(fs::exists(outcome->parked_dir));
}

// A credential store that keeps the sign-ins by location, outside the folders, as a keychain
// would, and records its removals.
struct OutsideStore {
  std::map<fs::path, json::Value> held;
  std::vector<fs::path> removed;
  std::optional<fs::path> refuse;  // a location whose removal fails
  ClaudeCredentialStore store() {
    ClaudeCredentialStore s;
    s.read = [this](const ClaudePaths& at) -> Result<std::optional<json::Value>> {
      auto it = held.find(at.path);
      return it == held.end() ? std::nullopt : std::optional(it->second);
    };
    s.write = [this](const ClaudePaths& at, const json::Value& v) -> Status {
      held[at.path] = v;
      return {};
    };
    s.remove = [this](const ClaudePaths& at) -> Status {
      if (refuse == at.path) {
        return fail(AppError::message("keychain refused"));
      }
      removed.push_back(at.path);
      held.erase(at.path);
      return {};
    };
    return s;
  }
};

TEST_F(ClaudeSwitchTest, DeletingAStashClearsItsCredentialsInTheStoreBeforeTheFolder) {
  const fs::path stash = claude_login_stash_config_dir(app_, kKeyX);
  const fs::path backup = claude_account_backup_dir(stash);
  fs::create_directories(stash);
  fs::create_directories(backup);
  OutsideStore outside;
  outside.held = {{stash, credentials("x")}, {backup, credentials("y")}};
  ASSERT_TRUE(delete_claude_login_stash(outside.store(), app_, stash));
  EXPECT_EQ(outside.removed, (std::vector<fs::path>{backup, stash}));
  EXPECT_TRUE(outside.held.empty());
  EXPECT_FALSE(fs::exists(stash.parent_path()));
  // Already gone: nothing to do, no failure.
  EXPECT_TRUE(delete_claude_login_stash(outside.store(), app_, stash));

  // A store that refuses: its failure is the answer and the folder stays for the next call.
  fs::create_directories(stash);
  outside.held = {{stash, credentials("x")}};
  outside.refuse = stash;
  EXPECT_FALSE(delete_claude_login_stash(outside.store(), app_, stash));
  EXPECT_TRUE(fs::exists(stash));
  EXPECT_EQ(outside.held.size(), 1u);
}

TEST_F(ClaudeSwitchTest, DeletingAStashNeverTouchesAFolderThatIsNoStash) {
  put_default(credentials("a"), profile("ua"));
  put_account(kIdB, credentials("b"), "ub");
  const fs::path not_hex = app_ / "claude-login-stash" / "not-a-stash" / "config";
  fs::create_directories(not_hex);
  OutsideStore outside;
  for (const fs::path& other : {dir(kIdB), default_root(), not_hex}) {
    ASSERT_TRUE(delete_claude_login_stash(outside.store(), app_, other)) << other;
    EXPECT_TRUE(fs::exists(other)) << other;
  }
  EXPECT_TRUE(outside.removed.empty());
  EXPECT_EQ(refresh_token_at(dir(kIdB)), "rt-b");
  EXPECT_EQ(refresh_token_at(default_root()), "rt-a");
}

TEST(ClaudeSnapshotStateTest, WrittenFormAndDamagedFiles) {
  tallowby::testing::TempDir app;
  ASSERT_TRUE(save_claude_account_snapshot(app.path(), State{}));
  EXPECT_EQ(tallowby::testing::read_file(snapshot_path(app.path())), "{}");
  Journal journal{.target = "t:", .target_dir = "/d", .target_account = "fp"};
  ASSERT_TRUE(save_claude_account_snapshot(app.path(), State{.journal = journal}));
  EXPECT_EQ(j(tallowby::testing::read_file(snapshot_path(app.path()))),
            j(R"({"journal":{"target":"t:","targetDir":"/d","targetAccount":"fp","beforeAccount":null,"step":"parked"}})"));
  for (std::string_view damaged : {"not json", R"({"journal":{"target":"t"}})"}) {
    write_text(snapshot_path(app.path()), damaged);
    EXPECT_EQ(load_claude_account_snapshot(app.path()), State{});
  }
}

}  // namespace
}  // namespace tallowby::services::accounts::claude::snapshot
