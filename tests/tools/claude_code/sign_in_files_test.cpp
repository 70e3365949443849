// Claude Code's sign-in files and the lock directories shared with it: where the files are, how
// strictly the credentials are read, the identity write, and the lock protocol (busy, stale,
// taken over by another holder).

#include "tools/claude_code/sign_in_files.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/scoped_temp_home.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools::claude_code {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using tallowby::testing::write_text;
using namespace std::chrono_literals;

TEST(ClaudeSignInFilesTest, GlobalConfigurationLocation) {
  tallowby::testing::TempDir home;
  const ClaudePaths paths = ClaudePaths::home(home.path());
  EXPECT_EQ(claude_global_config_path(paths), home.path() / ".claude.json");
  write_text(home.path() / ".claude" / ".config.json", "");
  EXPECT_EQ(claude_global_config_path(paths), home.path() / ".claude.json");
  write_text(home.path() / ".claude" / ".config.json", "{}");
  EXPECT_EQ(claude_global_config_path(paths), home.path() / ".claude" / ".config.json");
  EXPECT_EQ(claude_global_config_path(ClaudePaths::dir(home.path() / "acc")),
            home.path() / "acc" / ".claude.json");
  EXPECT_EQ(claude_credentials_path(paths), home.path() / ".claude" / ".credentials.json");
}

TEST(ClaudeSignInFilesTest, CredentialsReading) {
  tallowby::testing::TempDir home;
  const ClaudePaths paths = ClaudePaths::dir(home.path());
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> error_key;
    bool present;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"\n", std::nullopt, false},
      {" \t\r\n", std::nullopt, false},
      {"[]", "claude.snapshot.unreadable", false},
      {"{bad", "claude.snapshot.unreadable", false},
      {R"({"claudeAiOauth":{}})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    fs::remove(claude_credentials_path(paths));
    if (c.text) {
      write_text(claude_credentials_path(paths), *c.text);
    }
    auto read = read_claude_credentials(paths);
    SCOPED_TRACE(c.text.value_or("<missing>"));
    if (c.error_key) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().key, *c.error_key);
    } else {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->has_value(), c.present);
    }
  }
}

TEST(ClaudeSignInFilesTest, IdentityWriteDropsTheAccountCaches) {
  tallowby::testing::TempDir home;
  const fs::path doc = home.path() / ".claude.json";
  ASSERT_TRUE(write_claude_global_identity(doc, j(R"({"accountUuid":"u"})")));
  EXPECT_EQ(j(tallowby::testing::read_file(doc)),
            j(R"({"oauthAccount":{"accountUuid":"u"},"hasCompletedOnboarding":true})"));
  write_text(doc, R"({"a":1,"oauthAccount":{},"cachedUsageUtilization":{},"hasCompletedOnboarding":false})");
  ASSERT_TRUE(write_claude_global_identity(doc, std::nullopt));
  EXPECT_EQ(j(tallowby::testing::read_file(doc)), j(R"({"a":1,"hasCompletedOnboarding":false})"));
  EXPECT_FALSE(fs::exists(home.path() / ".claude.json.lock"));
  write_text(doc, "[1]");
  EXPECT_FALSE(write_claude_global_identity(doc, std::nullopt));
  EXPECT_EQ(tallowby::testing::read_file(doc), "[1]");
}

TEST(ClaudeSignInFilesTest, DigestKeepsMemberOrder) {
  EXPECT_NE(json_value_digest(j(R"({"a":1,"b":2})")), json_value_digest(j(R"({"b":2,"a":1})")));
  EXPECT_EQ(json_value_digest(j(R"({"a":1})")).size(), 64u);
}

TEST(ClaudeCodeLockTest, ALockHeldByAnotherProcessIsBusy) {
  tallowby::testing::TempDir home;
  const ClaudePaths paths = ClaudePaths::dir(home.path());
  const fs::path lock = home.path() / ".storage-write.lock";
  // Another process holds the lock while this one tries.
  const pid_t holder = ::fork();
  if (holder == 0) {
    fs::create_directory(lock);
    std::_Exit(0);
  }
  ::waitpid(holder, nullptr, 0);
  auto taken = lock_claude_storage_write(paths, {15s, 300ms});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().key, "claude.snapshot.lock_busy");
  EXPECT_TRUE(fs::exists(lock));
}

TEST(ClaudeCodeLockTest, AStaleLockIsTakenAtOnceAndReleased) {
  tallowby::testing::TempDir home;
  const fs::path lock = home.path() / ".storage-write.lock";
  fs::create_directory(lock);
  fs::last_write_time(lock, fs::file_time_type::clock::now() - 1h);
  const auto start = std::chrono::steady_clock::now();
  {
    // A wait limit of zero: a lock not taken on the first try would fail.
    auto taken = lock_claude_storage_write(ClaudePaths::dir(home.path()), {15s, 0ms});
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  }
  EXPECT_FALSE(fs::exists(lock));
}

TEST(ClaudeCodeLockTest, ALockTakenOverByAnotherHolderIsNotRemoved) {
  tallowby::testing::TempDir home;
  const fs::path lock = home.path() / "nested" / "x.lock";  // parent created on the way
  {
    auto taken = acquire_claude_code_lock(lock, {15s, 0ms});
    ASSERT_TRUE(taken);
    fs::last_write_time(lock, fs::file_time_type::clock::now() + 5s);
  }
  EXPECT_TRUE(fs::exists(lock));
}

TEST(ClaudeCodeLockTest, TheRefreshLocksTakeTheRootsSibling) {
  tallowby::testing::TempDir home;
  fs::create_directories(home.path() / ".claude");
  auto locks = lock_claude_oauth_refresh(ClaudePaths::home(home.path()));
  ASSERT_TRUE(locks);
  EXPECT_TRUE(fs::exists(home.path() / ".claude" / ".oauth_refresh.lock"));
  EXPECT_TRUE(fs::exists(fs::canonical(home.path()) / ".claude.lock"));
}

}  // namespace
}  // namespace tallowby::tools::claude_code
