#include "commands/app_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/scoped_temp_home.hpp"
#include "settings/app_paths.hpp"
#include "shell/kv_store.hpp"

namespace tallowby::commands {
namespace {

using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

class AppStoreTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv test_home{"TALLOWBY_TEST_HOME", home.path().string()};
  std::vector<std::pair<log::Level, std::string>> logs;

  void SetUp() override {
    log::set_capture([this](log::Level l, std::string_view target, std::string_view msg) {
      if (target == "tallowby_lib::app_store") {
        logs.emplace_back(l, std::string(msg));
      }
    });
  }
  void TearDown() override {
    log::set_capture({});
    store_app_config_dir_override(std::nullopt);  // leave the cache empty for other tests
  }

  void put_raw(std::optional<json::Value> value) {
    auto s = shell::KvStore::open(kAppPathsStore).value();
    if (value) {
      s.set(kAppConfigDirOverrideKey, *value);
    } else {
      s.erase(kAppConfigDirOverrideKey);
    }
    ASSERT_TRUE(s.save().has_value());
  }
  std::vector<log::Level> warnings() const {
    std::vector<log::Level> w;
    for (const auto& [l, m] : logs) {
      if (l == log::Level::Warn) {
        w.push_back(l);
      }
    }
    return w;
  }
};

TEST_F(AppStoreTest, ReadValidatesAndExpandsTheStoredValue) {
  auto data = home.path() / "data";
  std::filesystem::create_directories(data);
  std::ofstream(home.path() / "a-file") << "x";
  struct Case {
    std::optional<json::Value> stored;
    std::optional<std::filesystem::path> expected;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"~", home.path(), false},
      {"  ~/data  ", data, false},
      {"~\\data", data, false},
      {"\xE3\x80\x80~/data\xC2\xA0", data, false},  // Unicode blanks are trimmed too
      {data.string(), data, false},
      {(home.path() / "a-file").string(), home.path() / "a-file", false},
      {"~data", std::nullopt, true},  // a literal relative name, which does not exist
      {(home.path() / "missing").string(), std::nullopt, true},
      {42, std::nullopt, true},
      {"   ", std::nullopt, false},
  };
  for (const auto& c : cases) {
    put_raw(c.stored);
    logs.clear();
    auto got = read_app_config_dir_override();
    std::string what = c.stored ? c.stored->dump() : "<absent>";
    EXPECT_EQ(got, c.expected) << what;
    EXPECT_EQ(settings::cached_app_config_dir_override(), c.expected) << what;
    EXPECT_EQ(warnings().size(), c.warns ? 1u : 0u) << what;
  }
}

TEST_F(AppStoreTest, WarningTextsNameTheProblem) {
  put_raw(json::Value(7));
  read_app_config_dir_override();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().second, "Store 中的 app_config_dir_override 类型不正确，应为字符串");

  put_raw(json::Value("/nonexistent/tallowby-dir"));
  read_app_config_dir_override();
  EXPECT_EQ(logs.back().second,
            "Store 中配置的 app_config_dir 不存在: /nonexistent/tallowby-dir\n将使用默认路径。");
}

TEST_F(AppStoreTest, StoreWritesTrimmedTextAndBlankRemovesTheKey) {
  auto dir = home.path() / "moved";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(store_app_config_dir_override("  " + dir.string() + "\t").has_value());
  EXPECT_EQ(shell::KvStore::open(kAppPathsStore)->get(kAppConfigDirOverrideKey),
            json::Value(dir.string()));
  EXPECT_EQ(settings::cached_app_config_dir_override(), dir);
  EXPECT_EQ(settings::app_config_dir(), dir);

  for (std::optional<std::string> cleared :
       {std::optional<std::string>(" "), std::optional<std::string>()}) {
    ASSERT_TRUE(store_app_config_dir_override(dir.string()).has_value());
    ASSERT_TRUE(store_app_config_dir_override(cleared).has_value());
    EXPECT_EQ(shell::KvStore::open(kAppPathsStore)->get(kAppConfigDirOverrideKey), std::nullopt);
    EXPECT_EQ(settings::cached_app_config_dir_override(), std::nullopt);
    EXPECT_EQ(settings::app_config_dir(), core::get_home_dir() / core::kAppDirName);
  }
}

TEST_F(AppStoreTest, AMissingFolderIsStoredButNotUsed) {
  auto missing = home.path() / "not-yet";
  ASSERT_TRUE(store_app_config_dir_override(missing.string()).has_value());
  EXPECT_EQ(shell::KvStore::open(kAppPathsStore)->get(kAppConfigDirOverrideKey),
            json::Value(missing.string()));
  EXPECT_EQ(settings::cached_app_config_dir_override(), std::nullopt);
}

TEST_F(AppStoreTest, UnreadableStoreMeansNoOverrideAndRefusesWrites) {
  std::filesystem::create_directories(shell::store_dir());
  std::ofstream(shell::store_dir() / kAppPathsStore) << "{oops";
  EXPECT_EQ(read_app_config_dir_override(), std::nullopt);
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().second.starts_with("无法创建 Store: "));

  auto st = store_app_config_dir_override("/x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().display().starts_with("创建 Store 失败: ")) << st.error().display();
  std::filesystem::remove(shell::store_dir() / kAppPathsStore);
}

TEST_F(AppStoreTest, RetiredMigrationOnlyLogsAndRefreshes) {
  std::filesystem::create_directories(home.path() / "d");
  put_raw(json::Value("~/d"));
  ASSERT_TRUE(retired_app_config_dir_migration().has_value());
  EXPECT_EQ(logs.front().second, "app_config_dir 迁移功能已移除，请在设置中重新配置");
  EXPECT_EQ(settings::cached_app_config_dir_override(), home.path() / "d");
}

TEST_F(AppStoreTest, EnsureAppDirCreatesAPrivateFolder) {
  auto dir = settings::ensure_app_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, home.path() / ".quillmark-tallowby");
  EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace tallowby::commands
