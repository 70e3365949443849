// The managed Claude account folders (validation, lookup, plan records) and the shared settings
// layer mirrored into them: linked folders, CLAUDE.md, the three-way settings merge and the MCP
// servers, with edits on either side between two syncs.

#include "services/accounts/claude/shared.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/runtime.hpp"

#include "core/scoped_temp_home.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::services::accounts::claude {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using tallowby::testing::read_file;
using tallowby::testing::write_text;

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

TEST(ClaudeAccountDirsTest, BadFoldersAreRefused) {
  tallowby::testing::TempDir home;
  const fs::path app = home.path() / "app";
  struct Case {
    fs::path dir;
    std::string message_start;
  };
  const Case cases[] = {
      {"relative/config", "账号目录必须是绝对路径"},
      {app / "claude-accounts" / kId / ".." / ".." / "x", "账号目录不能包含 `..`"},
      {home.path() / "elsewhere" / "config", "账号目录不在 Tallowby 的账号根下"},
  };
  for (const Case& c : cases) {
    auto checked = validate_claude_account_dir(app, c.dir, home.path());
    ASSERT_FALSE(checked) << c.dir;
    EXPECT_TRUE(checked.error().display().starts_with(c.message_start)) << checked.error().display();
  }
  EXPECT_TRUE(validate_claude_account_dir(app, claude_account_config_dir(app, std::string(kId)),
                                          home.path()));
  // The default folder itself, in another letter case, placed under the root.
  const fs::path inside = app / "claude-accounts";
  EXPECT_FALSE(validate_claude_account_dir(inside.parent_path(), inside / ".CLAUDE",
                                           inside));
  const std::string id = new_claude_account_id();
  EXPECT_TRUE(claude_account::is_valid_local_id(id));
}

TEST(ClaudeAccountDirsTest, LookupNeedsAValidStoredExistingFolder) {
  tallowby::testing::TempDir home;
  const fs::path app = home.path() / "app";
  claude_account::StoreFile store;
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::string missing = "ffffffffffffffffffffffffffffffff";
  store.accounts[std::string(kId)] = {.local_id = std::string(kId)};
  store.accounts[upper] = {.local_id = upper};
  store.accounts[missing] = {.local_id = missing};
  fs::create_directories(claude_account_config_dir(app, std::string(kId)));
  fs::create_directories(claude_account_config_dir(app, upper));
  ASSERT_TRUE(save_claude_account_store(app, StoreFileState::Missing, store));
  EXPECT_EQ(claude_account_dir(app, std::string(kId), home.path()),
            claude_account_config_dir(app, std::string(kId)));
  EXPECT_FALSE(claude_account_dir(app, upper, home.path()));
  EXPECT_FALSE(claude_account_dir(app, missing, home.path()));
  EXPECT_FALSE(claude_account_dir(app, "nope", home.path()));
}

TEST(ClaudeAccountDirsTest, AnUnreadableStoreIsNeverOverwritten) {
  tallowby::testing::TempDir home;
  const fs::path app = home.path() / "app";
  fs::create_directories(claude_store_path(app));  // a folder in the file's place cannot be read
  record_claude_account_plan(app, std::string(kId), {"max", std::nullopt});
  EXPECT_TRUE(fs::is_directory(claude_store_path(app)));
}

TEST(ClaudeAccountDirsTest, PlanRecords) {
  tallowby::testing::TempDir home;
  const fs::path app = home.path() / "app";
  claude_account::StoreFile store;
  store.accounts[std::string(kId)] = {.local_id = std::string(kId), .plan = "pro",
                                      .rate_limit_tier = "t1"};
  ASSERT_TRUE(save_claude_account_store(app, StoreFileState::Missing, store));
  const auto before = fs::last_write_time(claude_store_path(app));
  record_claude_account_plan(app, std::string(kId), {"pro", "t1"});
  EXPECT_EQ(fs::last_write_time(claude_store_path(app)), before);
  record_claude_account_plan(app, std::string(kId), {"max", std::nullopt});
  auto loaded = load_claude_account_store(app).store.accounts.at(std::string(kId));
  EXPECT_EQ(loaded.plan, "max");
  EXPECT_FALSE(loaded.rate_limit_tier);
}

TEST(ClaudeAccountDirsTest, DeletingAnAccountRemovesItsFoldersOnlyForAWellFormedId) {
  tallowby::testing::TempDir home;
  const fs::path app = home.path() / "app";
  runtime::Runtime rt(1, 1);
  runtime::Runtime::set_global(&rt);
  auto run = [&](std::string id) {
    auto done = boost::asio::co_spawn(rt.io_executor(), delete_claude_account_dirs(id, app),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    done.get();
  };
  const fs::path config = claude_account_config_dir(app, std::string(kId));
  write_text(config / ".credentials.json", "{}");
  write_text(claude_account_backup_dir(config) / ".credentials.json", "{}");
  // A sibling named like an id but with a bad letter case or a path in it is never reached.
  const fs::path other = app / "claude-accounts" / "0123456789ABCDEF0123456789ABCDEF";
  fs::create_directories(other);
  for (const std::string& bad : std::vector<std::string>{"0123456789ABCDEF0123456789ABCDEF", "../claude-accounts",
                          std::string(kId) + "/config", ""}) {
    run(bad);
    EXPECT_TRUE(fs::exists(config)) << bad;
    EXPECT_TRUE(fs::exists(other)) << bad;
  }
  run(std::string(kId));
  EXPECT_FALSE(fs::exists(claude_account_path(app, std::string(kId))));
  EXPECT_FALSE(fs::exists(claude_account_backup_dir(config)));
  EXPECT_TRUE(fs::exists(other));
  run(std::string(kId));  // already gone: nothing to do
  rt.stop();
  runtime::Runtime::set_global(nullptr);
}

class ClaudeSharedLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(shared_ / "skills");
    fs::create_directories(account_ / "skills");
    write_text(account_ / "skills" / "mine.md", "x");
    fs::create_directories(home_.path() / "old-plugins");
    fs::create_directory_symlink(home_.path() / "old-plugins", account_ / "plugins");
    write_text(account_ / ".claude.json", R"({"mcpServers":{"own":{"command":"o"}}})");
  }
  Status sync() { return mirror_claude_shared_layer(sources_, account_, account_.parent_path()); }
  json::Value account_settings() { return j(read_file(account_ / "settings.json")); }

  tallowby::testing::TempDir home_;
  fs::path shared_ = home_.path() / ".claude";
  fs::path account_ = home_.path() / "app" / "claude-accounts" / kId / "config";
  ClaudeSharedSources sources_{shared_, home_.path() / ".claude.json"};
};

TEST_F(ClaudeSharedLayerTest, FoldersAndClaudeMd) {
  ASSERT_TRUE(sync());
  EXPECT_FALSE(fs::is_symlink(account_ / "skills"));  // a real folder with files stays
  EXPECT_TRUE(fs::exists(account_ / "skills" / "mine.md"));
  EXPECT_EQ(fs::read_symlink(account_ / "plugins"), shared_ / "plugins");
  for (const char* name : {"commands", "agents", "output-styles", "rules", "workflows", "projects",
                           "file-history", "todos", "plans"}) {
    EXPECT_EQ(fs::read_symlink(account_ / name), shared_ / name) << name;
  }
  EXPECT_EQ(read_file(account_ / "CLAUDE.md"), "@" + (shared_ / "CLAUDE.md").string() + "\n");
  write_text(account_ / "CLAUDE.md", "my own");
  ASSERT_TRUE(sync());
  EXPECT_EQ(read_file(account_ / "CLAUDE.md"), "my own");
}

TEST_F(ClaudeSharedLayerTest, SettingsMergeThreeWay) {
  write_text(shared_ / "settings.json",
             R"({"theme":"dark","language":"en","cleanupPeriodDays":30,
                 "env":{"ANTHROPIC_API_KEY":"sk","ANTHROPIC_BASE_URL":"u","MY_VAR":"1"}})");
  write_text(account_ / "settings.json",
             R"({"theme":"light","own":true,"cleanupPeriodDays":5,"env":{"CLAUDE_CONFIG_DIR":"/x"}})");
  ASSERT_TRUE(sync());
  // First run: the shared value wins where both have a key; the account's own keys stay.
  EXPECT_EQ(account_settings(),
            j(R"({"theme":"dark","language":"en","cleanupPeriodDays":30,"env":{"MY_VAR":"1"},"own":true})"));
  // The account changes its theme; the shared side changes the language.
  write_text(account_ / "settings.json",
             R"({"theme":"light","language":"en","cleanupPeriodDays":30,"env":{"MY_VAR":"1"},"own":true})");
  write_text(shared_ / "settings.json", R"({"theme":"dark","language":"fr"})");
  ASSERT_TRUE(sync());
  EXPECT_EQ(account_settings(), j(R"({"theme":"light","language":"fr","own":true})"));
  // The shared side changes the theme again: it now reaches the account.
  write_text(shared_ / "settings.json", R"({"theme":"solar","language":"fr"})");
  ASSERT_TRUE(sync());
  EXPECT_EQ(account_settings(), j(R"({"theme":"solar","language":"fr","own":true})"));
  // Unchanged files keep their modification time.
  const auto settings_time = fs::last_write_time(account_ / "settings.json");
  const auto config_time = fs::last_write_time(account_ / ".claude.json");
  ASSERT_TRUE(sync());
  EXPECT_EQ(fs::last_write_time(account_ / "settings.json"), settings_time);
  EXPECT_EQ(fs::last_write_time(account_ / ".claude.json"), config_time);
}

TEST_F(ClaudeSharedLayerTest, McpServersFollowTheSharedList) {
  write_text(home_.path() / ".claude.json",
             R"({"mcpServers":{"a":{"command":"a"},"b":{"command":"b"}},"hasCompletedOnboarding":true,"theme":"dark"})");
  ASSERT_TRUE(sync());
  EXPECT_EQ(j(read_file(account_ / ".claude.json")),
            j(R"({"mcpServers":{"own":{"command":"o"},"a":{"command":"a"},"b":{"command":"b"}},"hasCompletedOnboarding":true,"theme":"dark"})"));
  write_text(home_.path() / ".claude.json", R"({"mcpServers":{"a":{"command":"a2"}}})");
  ASSERT_TRUE(sync());
  EXPECT_EQ(j(read_file(account_ / ".claude.json"))["mcpServers"],
            j(R"({"own":{"command":"o"},"a":{"command":"a2"}})"));
  EXPECT_EQ(j(read_file(account_.parent_path() / ".mirror-state.json"))["mcp"], j(R"(["a"])"));
}

TEST_F(ClaudeSharedLayerTest, AnAccountWithoutItsOwnGlobalConfigurationGetsNone) {
  fs::remove(account_ / ".claude.json");
  write_text(home_.path() / ".claude.json", R"({"mcpServers":{"a":{}}})");
  ASSERT_TRUE(sync());
  EXPECT_FALSE(fs::exists(account_ / ".claude.json"));
  EXPECT_TRUE(j(read_file(account_.parent_path() / ".mirror-state.json"))["mcp"].is_null());
}

// The mirror record is read as a record: any settings value, the MCP names as a sorted set, the
// positional form; a file that does not read is the parse error naming it.
TEST_F(ClaudeSharedLayerTest, TheMirrorRecordIsReadInEveryForm) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* text;
    std::optional<json::Value> settings;
    Names mcp;
  };
  const Case cases[] = {
      {R"({"settings":{"a":1}})", j(R"({"a":1})"), std::nullopt},
      {R"({"settings":5,"mcp":["b","a","b"],"other":true})", j("5"), Names{{"a", "b"}}},
      {R"([{"a":1},["z","y"]])", j(R"({"a":1})"), Names{{"y", "z"}}},
      {R"({"settings":null,"mcp":null})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
  };
  const fs::path file = account_.parent_path() / ".mirror-state.json";
  for (const Case& c : cases) {
    write_text(file, c.text);
    auto read = read_claude_mirror_state(file);
    ASSERT_TRUE(read) << c.text << ": " << read.error().display();
    EXPECT_EQ(read->settings, c.settings) << c.text;
    EXPECT_EQ(read->mcp, c.mcp) << c.text;
  }
  for (const char* bad : {R"({"settings":1,"settings":2})", R"({"mcp":"a"})", R"({"mcp":[1]})",
                          R"([{}])", "not json"}) {
    write_text(file, bad);
    auto read = read_claude_mirror_state(file);
    ASSERT_FALSE(read) << bad;
    EXPECT_TRUE(read.error().display().starts_with("JSON 解析错误: " + file.string() + ": "))
        << read.error().display();
  }
  fs::remove(file);
  EXPECT_FALSE(read_claude_mirror_state(file));
}

// Whatever form the last record took, the servers it names are the ones a later mirror takes
// back when the shared side dropped them; the account's own stay.
TEST_F(ClaudeSharedLayerTest, ServersTheRecordNamesInAnyFormAreTakenBackOnceTheSharedSideDropsThem) {
  write_text(account_ / ".claude.json",
             R"({"mcpServers":{"own":{"command":"o"},"a":{"command":"a"},"b":{"command":"b"}}})");
  write_text(home_.path() / ".claude.json", R"({"mcpServers":{"b":{"command":"b"}}})");
  const fs::path file = account_.parent_path() / ".mirror-state.json";
  for (const char* record : {R"({"settings":"kept as it is","mcp":["a","a"]})", R"([null,["a"]])"}) {
    SCOPED_TRACE(record);
    write_text(account_ / ".claude.json",
               R"({"mcpServers":{"own":{"command":"o"},"a":{"command":"a"},"b":{"command":"b"}}})");
    write_text(file, record);
    ASSERT_TRUE(sync());
    EXPECT_EQ(j(read_file(account_ / ".claude.json"))["mcpServers"],
              j(R"({"own":{"command":"o"},"b":{"command":"b"}})"));
    EXPECT_EQ(j(read_file(file)), j(R"({"settings":{},"mcp":["b"]})"));
  }
}

}  // namespace
}  // namespace tallowby::services::accounts::claude
