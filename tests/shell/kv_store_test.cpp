/*
 * Exercises a JSON key-value store kept as one file per name under a temporary home. Changes are
 * saved explicitly and then checked by opening the same name again, so the values come from disk
 * and not from the first object. The fixture redirects the environment before each test body runs,
 * which keeps the user's own data folder out of reach.
 */
#include "shell/kv_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"

namespace tallowby::shell {
namespace {

using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

class KvStoreTest : public ::testing::Test {
 protected:
  // The folders must be declared before the variables, whose initializers read their paths.
  // Destruction runs in reverse, so the folders outlast the overrides.
  TempDir home;
  TempDir xdg;
  ScopedEnv test_home{"TALLOWBY_TEST_HOME", home.path().string()};
  ScopedEnv xdg_data{"XDG_DATA_HOME", xdg.path().string()};
};

TEST_F(KvStoreTest, StoreFolderFollowsTheHomeNotTheRealXdgFolder) {
  // XDG_DATA_HOME points at a different folder here, yet the test home wins.
  EXPECT_EQ(store_dir(), home.path() / ".local" / "share" / "com.quillmark.tallowby");
}

TEST_F(KvStoreTest, SetSaveReopenAndErase) {
  auto s = KvStore::open("app_paths.json");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->get("k"), std::nullopt);
  s->set("k", "v");
  s->set("n", 5);
  ASSERT_TRUE(s->save().has_value());

  struct stat st {};
  ASSERT_EQ(::stat((store_dir() / "app_paths.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = KvStore::open("app_paths.json");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get("k"), json::Value("v"));
  EXPECT_TRUE(again->erase("k"));
  // A second erase returns false because the key has already gone.
  EXPECT_FALSE(again->erase("k"));
  ASSERT_TRUE(again->save().has_value());
  auto third = KvStore::open("app_paths.json");
  EXPECT_EQ(third->get("k"), std::nullopt);
  EXPECT_EQ(third->get("n"), json::Value(5));
}

TEST_F(KvStoreTest, UnreadableContentAndBadNamesFail) {
  std::filesystem::create_directories(store_dir());
  // `[1]` is valid JSON but still refused, as the top level must be an object.
  const std::pair<const char*, const char*> files[] = {{"bad.json", "{not json"},
                                                       {"array.json", "[1]"}};
  for (const auto& [name, text] : files) {
    std::ofstream(store_dir() / name) << text;
    EXPECT_FALSE(KvStore::open(name).has_value()) << name;
  }
  for (const char* name : {"", "..", "../escape.json", "a/b.json"}) {
    EXPECT_FALSE(KvStore::open(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace tallowby::shell
