// The Claude account files: identities read from Claude Code folders, Claude Code's sign-in
// status through fake `claude` scripts on PATH, and the account views and labels.

#include "services/accounts/claude/account_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/scoped_temp_home.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::accounts::claude {
namespace {

using tallowby::testing::write_text;
namespace fs = std::filesystem;

class ClaudeAccountFilesTest : public ::testing::Test {
 protected:
  // A `claude` script in a folder put first on PATH.
  void fake_claude(std::string_view body) {
    const fs::path script = bin_.path() / "claude";
    write_text(script, "#!/bin/sh\n" + std::string(body));
    ::chmod(script.c_str(), 0755);
  }
  tallowby::testing::TempDir home_;
  tallowby::testing::TempDir bin_;
  tallowby::testing::ScopedEnv path_{
      "PATH", bin_.path().string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")};
  tallowby::testing::ScopedEnv key_{"ANTHROPIC_API_KEY", std::string("sk-provider")};
};

TEST_F(ClaudeAccountFilesTest, IdentityCases) {
  struct Case {
    std::string text;
    std::optional<ClaudeIdentity> expected;
  };
  const Case cases[] = {
      {R"({"oauthAccount":{"accountUuid":" a1 ","organizationUuid":"o1","emailAddress":"e@x","organizationName":"Org"}})",
       ClaudeIdentity{"a1:o1", "e@x", "Org"}},
      {R"({"oauthAccount":{"accountUuid":"a1"}})",
       ClaudeIdentity{"a1:", std::nullopt, std::nullopt}},
      {R"({"oauthAccount":{"accountUuid":"a1","organizationUuid":5,"emailAddress":"  ","organizationName":""}})",
       ClaudeIdentity{"a1:", std::nullopt, std::nullopt}},
      {R"({"oauthAccount":{"accountUuid":"  "}})", std::nullopt},
      {R"({"oauthAccount":[]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(home_.path() / ".claude.json", c.text);
    EXPECT_EQ(read_claude_identity(home_.path()), c.expected) << c.text;
  }
  EXPECT_FALSE(read_claude_identity(home_.path() / "missing"));
}

TEST_F(ClaudeAccountFilesTest, TheStatusSkipsABannerAndIgnoresTheExitCode) {
  // The script shows what reached it: the config folder and whether the provider key did.
  fake_claude(
      "echo 'Claude Code v2 (banner line)'\n"
      "echo "
      "\"{\\\"email\\\":\\\"$CLAUDE_CONFIG_DIR\\\",\\\"orgName\\\":\\\"${ANTHROPIC_API_KEY:-none}"
      "\\\",\\\"subscriptionType\\\":\\\"max\\\"}\"\nexit 3\n");
  const auto status = claude_auth_status(home_.path(), system_claude_runner());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->email, home_.path().string());
  EXPECT_EQ(status->org_name, "none");
  EXPECT_EQ(status->subscription_type, "max");
  fake_claude("echo no status here\n");
  EXPECT_FALSE(claude_auth_status(home_.path(), system_claude_runner()));
  EXPECT_FALSE(auth_status_from_output("} then {"));
  EXPECT_FALSE(auth_status_from_output(R"({"email":3})"));
}

TEST_F(ClaudeAccountFilesTest, AHangingClaudeIsKilledAtItsTimeLimit) {
  fake_claude("sleep 30\necho '{}'\n");
  ClaudeCommand command = claude_account_command(home_.path(), {"auth", "status", "--json"});
  EXPECT_EQ(command.set.front().first, "CLAUDE_CONFIG_DIR");
  command.timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(system_claude_runner()(command));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The status itself waits 20 seconds for Claude Code.
  ClaudeCommand seen;
  claude_auth_status(home_.path(), [&](const ClaudeCommand& c) -> Result<platform::CapturedOutput> {
    seen = c;
    return fail(AppError::message("timed out"));
  });
  EXPECT_EQ(seen.timeout, std::chrono::seconds(20));
  EXPECT_EQ(seen.args, (std::vector<std::string>{"auth", "status", "--json"}));
}

TEST_F(ClaudeAccountFilesTest, ViewsAndLabels) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const fs::path config = home_.path() / "claude-accounts" / id / "config";
  AccountData account{.local_id = id, .added_at = 7};
  struct Case {
    std::string name;
    std::string local_id;
    std::optional<fs::path> credentials;
    std::optional<std::string> current;
    bool not_here;
  };
  fs::path backup = config;
  backup += ".prev";
  const Case cases[] = {
      {"upper-case id", "0123456789ABCDEF0123456789ABCDEF", config, "key", true},
      {"short id", "abc", config, std::nullopt, true},
      {"credentials", id, config, std::nullopt, false},
      {"backup only", id, backup, std::nullopt, false},
      {"nothing but signed in", id, std::nullopt, "key", false},
      {"nothing", id, std::nullopt, "other", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_.path() / "claude-accounts");
    if (c.credentials) {
      write_text(*c.credentials / ".credentials.json", "{}");
    }
    account.local_id = c.local_id;
    EXPECT_EQ(claude_account_view("key", account, home_.path(), c.current).not_on_this_computer,
              c.not_here)
        << c.name;
  }
  fs::remove_all(home_.path() / "claude-accounts");
  fs::create_directories(config / ".credentials.json");  // a folder is no credentials file
  account.local_id = id;
  EXPECT_TRUE(claude_account_view("key", account, home_.path(), std::nullopt).not_on_this_computer);

  ClaudeAccountView view{.key = "abcdefgh:org"};
  EXPECT_EQ(claude_account_label(view), "Claude (abcdef)");
  view.key = "ab";
  EXPECT_EQ(claude_account_label(view), "Claude (ab)");
  view.org_name = "Org";
  EXPECT_EQ(claude_account_label(view), "Org");
  view.email = "e@x";
  EXPECT_EQ(claude_account_label(view), "e@x");
}

TEST_F(ClaudeAccountFilesTest, TheStoreRootIsWrittenInKeyOrder) {
  StoreFile store;
  store.version = 1;
  store.accounts["b"] = AccountData{.local_id = "l2", .added_at = 2};
  store.accounts["a"] = AccountData{.local_id = "l1", .email = "e", .added_at = 1};
  EXPECT_EQ(claude_store_text(store),
            "{\n  \"version\": 1,\n  \"accounts\": {\n    \"a\": {\n      \"localId\": \"l1\",\n"
            "      \"email\": \"e\",\n      \"addedAt\": 1\n    },\n    \"b\": {\n"
            "      \"localId\": \"l2\",\n      \"addedAt\": 2\n    }\n  }\n}");
  EXPECT_EQ(claude_store_text(StoreFile{}), "{\n  \"version\": 0,\n  \"accounts\": {}\n}");
}

TEST_F(ClaudeAccountFilesTest, LoginExpiryUpdatesGoThroughTheLockedSnapshotChange) {
  provider::ClaudeSwitchSnapshot file;
  file.login_expiry = {{"a:", 1}, {"b:", 2}};
  int saves = 0;
  provider::ClaudeAccountService service;
  service.update_snapshot = [&](const fs::path& root,
                                const std::function<void(provider::ClaudeSwitchSnapshot&)>& change)
      -> Result<provider::ClaudeSwitchSnapshot> {
    EXPECT_EQ(root, home_.path());
    change(file);
    ++saves;
    return file;
  };
  EXPECT_EQ(forget_claude_login_expiry(service, home_.path(), "a:")->login_expiry.size(), 1u);
  EXPECT_EQ(forget_claude_login_expiry(service, home_.path(), "none")->login_expiry.size(), 1u);
  EXPECT_EQ(saves, 2);  // saved also without an entry to remove
  EXPECT_TRUE(clear_claude_login_expiries(service, home_.path())->login_expiry.empty());
  // Without the account service's snapshot: the empty snapshot, nothing saved.
  const auto defaults = provider::with_defaults({});
  EXPECT_TRUE(clear_claude_login_expiries(defaults, home_.path())->login_expiry.empty());
}

}  // namespace
}  // namespace tallowby::services::accounts::claude
