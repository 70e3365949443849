// Account store files: loading (missing, parsed, moved aside, left in place), 0600 saves, and
// the Claude account records.

#include "services/accounts/account_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/scoped_temp_home.hpp"

namespace tallowby::services::accounts {
namespace {

namespace fs = std::filesystem;
using claude_account::AccountData;
using claude_account::StoreFile;

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("claude_accounts.json.unreadable-", 0) == 0) {
      out.push_back(e.path());
    }
  }
  return out;
}

class AccountStoreTest : public ::testing::Test {
 protected:
  tallowby::testing::TempDir home;
  tallowby::testing::ScopedEnv env{"TALLOWBY_TEST_HOME", home.path().string()};
  fs::path path = home.path() / "claude_accounts.json";

  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  LoadedStore<StoreFile> load() {
    return load_account_store<StoreFile>(path, claude_account::kLogTag);
  }
};

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

TEST_F(AccountStoreTest, LoadsGoodFilesAndMovesAsideOnlyThoseThatDoNotParse) {
  struct Case {
    std::string text;
    bool moved_aside;
    std::size_t accounts;
  };
  const std::string acct = std::string(R"({"localId":")") + kId + R"(","addedAt":5})";
  const Case cases[] = {
      {"{}", false, 0},
      {"[]", false, 0},
      {R"({"version":7})", false, 0},
      {R"({"version":1,"accounts":{"a":)" + acct + "}}  \n", false, 1},
      {R"({"accounts":{"a":)" + acct + R"(,"a":)" + acct + "}}", false, 1},
      {R"([1, {"a":[")" + std::string(kId) + R"(", null, null, null, null, 9]}])", false, 1},
      {"null", true, 0},
      {"5", true, 0},
      {"", true, 0},
      {"{} x", true, 0},
      {R"({"version":-1})", true, 0},
      {R"({"version":1.0})", true, 0},
      {R"({"version":"1"})", true, 0},
      {R"({"accounts":{},"accounts":{}})", true, 0},
      {R"({"accounts":{"a":)" + acct + R"(,"b":{"local_id":"x","added_at":1}}})", true, 0},
      {R"({"accounts":{"a":{"localId":null,"addedAt":1}}})", true, 0},
      {R"([1, {}, 3])", true, 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(home.path() / "x");
    for (const auto& p : aside_files(home.path())) {
      fs::remove(p);
    }
    write(c.text);
    auto loaded = load();
    EXPECT_EQ(loaded.store.accounts.size(), c.accounts) << c.text;
    EXPECT_EQ(loaded.state, c.moved_aside ? StoreFileState::MovedAside : StoreFileState::Loaded)
        << c.text;
    EXPECT_EQ(fs::exists(path), !c.moved_aside) << c.text;
    auto aside = aside_files(home.path());
    ASSERT_EQ(aside.size(), c.moved_aside ? 1u : 0u) << c.text;
    if (c.moved_aside) {
      EXPECT_EQ(slurp_file(aside[0]), c.text);
    }
  }
}

TEST_F(AccountStoreTest, MissingFileIsTheEmptyStoreAndSavesAFresh0600File) {
  auto loaded = load();
  EXPECT_EQ(loaded.state, StoreFileState::Missing);
  EXPECT_TRUE(loaded.store.accounts.empty());

  StoreFile store = loaded.store;
  store.version = 7;
  store.accounts["b"] =
      AccountData{kId, "b@example.com", std::nullopt, std::nullopt, std::nullopt, 20};
  store.accounts["a"] = AccountData{kId, std::nullopt, "Org", "max", "tier", 10};
  ASSERT_TRUE(save_account_store(path, loaded.state, store).has_value());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = slurp_file(path);
  EXPECT_EQ(text,
            std::string("{\n  \"version\": 1,\n  \"accounts\": {\n    \"a\": {\n") +
                "      \"localId\": \"" + kId + "\",\n      \"orgName\": \"Org\",\n" +
                "      \"plan\": \"max\",\n      \"rateLimitTier\": \"tier\",\n" +
                "      \"addedAt\": 10\n    },\n    \"b\": {\n      \"localId\": \"" + kId +
                "\",\n      \"email\": \"b@example.com\",\n      \"addedAt\": 20\n    }\n  }\n}");
  auto back = load();
  EXPECT_EQ(back.store.version, 1u);
  EXPECT_EQ(back.store.accounts, store.accounts);
}

TEST_F(AccountStoreTest, UnreadableFileIsKeptAndNeverOverwritten) {
  // A file that cannot be read (here a folder in its place) is not moved aside, and the save
  // that would replace it with an empty store is refused.
  fs::create_directories(path / "inner");
  auto loaded = load();
  EXPECT_EQ(loaded.state, StoreFileState::Kept);
  EXPECT_TRUE(fs::is_directory(path / "inner"));
  EXPECT_TRUE(aside_files(home.path()).empty());
  EXPECT_FALSE(save_account_store(path, loaded.state, loaded.store).has_value());
  EXPECT_TRUE(fs::is_directory(path / "inner"));
}

TEST_F(AccountStoreTest, FileWhoseMoveAsideFailsIsKept) {
  write("not json");
  // A folder that refuses writes lets the file be read but not renamed.
  auto loaded = [&] {
    core::fs::testing::ScopedWriteRefusalForTest read_only(home.path());
    return load();
  }();
  EXPECT_EQ(loaded.state, StoreFileState::Kept);
  EXPECT_EQ(slurp_file(path), "not json");
  EXPECT_FALSE(save_account_store(path, loaded.state, loaded.store).has_value());
  EXPECT_EQ(slurp_file(path), "not json");
}

TEST(ClaudeAccount, LocalIdAndPlanUpdates) {
  struct IdCase {
    const char* id;
    bool valid;
  };
  const IdCase ids[] = {{kId, true},
                        {"0123456789ABCDEF0123456789abcdef", false},
                        {"0123456789abcdef0123456789abcde", false},
                        {"0123456789abcdef0123456789abcdeg", false},
                        {"", false}};
  for (const auto& c : ids) {
    EXPECT_EQ(claude_account::is_valid_local_id(c.id), c.valid) << c.id;
  }

  AccountData a{kId, std::nullopt, std::nullopt, "pro", "t1", 1};
  EXPECT_FALSE(claude_account::update_plan(a, "pro", "t1"));
  EXPECT_TRUE(claude_account::update_plan(a, "pro", std::nullopt));
  EXPECT_FALSE(a.rate_limit_tier.has_value());
  EXPECT_TRUE(claude_account::update_plan(a, "max", std::nullopt));
  EXPECT_EQ(a.plan, "max");
}

TEST(ClaudeAccount, NullPlanReadsAsAbsentAndIsNotWrittenBack) {
  auto read = models::from_text<AccountData>(std::string(R"({"localId":")") + kId +
                                             R"(","plan":null,"addedAt":3,"extra":[1]})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_FALSE(read->plan.has_value());
  EXPECT_EQ(models::to_compact(*read), std::string(R"({"localId":")") + kId + R"(","addedAt":3})");
}

}  // namespace
}  // namespace tallowby::services::accounts
