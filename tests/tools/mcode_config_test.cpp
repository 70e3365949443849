/*
 * Tests how MCode's config.yaml is found, edited and locked. An edit takes a lock folder beside
 * the file, checks that the default model stays usable, and writes the whole document again, so
 * the tests compare parsed content after a success and exact text after a refusal. The lock tests
 * age that folder to separate a busy writer from an abandoned one. The last test goes through the
 * writers, which tie a file edit to a database step.
 */
#include "tools/mcode/mcode_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tool_home.hpp"
#include "tools/mcode/writers.hpp"

namespace tallowby::tools::mcode {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::j;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::tools::testing::backdate;

// The default points at model m of provider x, so edits to x can break it. acct is an account
// provider, and y is free to change.
constexpr const char* kConfig =
    "# comment\n"
    "defaultModel: custom_provider:x/m\n"
    "theme: dark\n"
    "custom_provider:\n"
    "  x:\n"
    "    kind: custom\n"
    "    models:\n"
    "      m: {enabled: true}\n"
    "  acct:\n"
    "    kind: minimax-account\n"
    "  y:\n"
    "    baseUrl: https://y.example\n";

class McodeTest : public tallowby::tools::testing::ToolHomeTest {
 protected:
  fs::path path() const { return home() / ".minimax" / "config.yaml"; }
  // Both variables are held unset during each test, so the values of the machine running it cannot
  // redirect the data folder.
  ScopedEnv minimax_{"MINIMAX_DATA_DIR", std::nullopt};
  ScopedEnv mavis_{"MAVIS_DATA_DIR", std::nullopt};
};

TEST_F(McodeTest, DataFolder) {
  EXPECT_EQ(mcode_config_yaml_path(), path());
  {
    // The value is trimmed, so " /m " gives /m. A MINIMAX_DATA_DIR of blanks counts as unset and
    // leaves this folder in effect.
    ScopedEnv mavis{"MAVIS_DATA_DIR", " /m "};
    EXPECT_EQ(mcode_data_dir(), fs::path("/m"));
    ScopedEnv minimax{"MINIMAX_DATA_DIR", "  "};
    EXPECT_EQ(mcode_data_dir(), fs::path("/m"));
  }
  write_app_settings(R"({"mcodeConfigDir": "~/mc"})");
  EXPECT_EQ(mcode_data_dir(), home() / "mc");
}

TEST_F(McodeTest, EditRefusals) {
  struct Case {
    const char* name;
    const char* key;
    std::optional<json::Value> provider;
    bool create_only;
    const char* error;
  };
  // An empty provider means removal. The default m can be lost in four ways: its provider is
  // removed or disabled, or the model itself is left out or disabled.
  const Case cases[] = {
      {"remove the default's provider", "x", std::nullopt, false,
       "Select another default model in MCode before removing this model or provider"},
      {"disable it", "x", j(R"({"kind":"custom","enabled":false,"models":{"m":{}}})"), false,
       "Select another default model in MCode before removing this model or provider"},
      {"drop the model", "x", j(R"({"kind":"custom","models":{"n":{}}})"), false,
       "Select another default model in MCode before removing this model or provider"},
      {"disable the model", "x", j(R"({"kind":"custom","models":{"m":{"enabled":false}}})"), false,
       "Select another default model in MCode before removing this model or provider"},
      {"add over an existing key", "y", j(R"({"kind":"custom"})"), true,
       "MCode provider key 'y' already exists"},
      {"touch an account provider", "acct", std::nullopt, false,
       "MCode owns this account provider"},
  };
  for (const auto& c : cases) {
    // The file is written afresh for each case, because a refusal has to leave the text untouched
    // and also release the lock.
    write(path(), kConfig);
    auto got = edit_mcode_config(path(), c.key, c.provider, c.create_only);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text, c.error) << c.name;
    EXPECT_EQ(read_file(path()), kConfig) << c.name;
    EXPECT_FALSE(fs::exists(path().string() + ".lock")) << c.name;
  }
  write(path(), "- a\n");
  EXPECT_EQ(edit_mcode_config(path(), "k", std::nullopt, false).error().text,
            "MCode configuration must be a mapping");
}

TEST_F(McodeTest, EditsRewriteTheWholeFile) {
  write(path(), kConfig);
  ASSERT_TRUE(
      edit_mcode_config(path(), "y", j(R"({"kind":"custom","baseUrl":"https://new"})"), false));
  ASSERT_TRUE(edit_mcode_config(path(), "z", j(R"({"kind":"custom"})"), true));
  // This edit of x is accepted because m is still listed; with no enabled member, a model counts
  // as enabled.
  ASSERT_TRUE(edit_mcode_config(path(), "x", j(R"({"kind":"custom","models":{"m":{}}})"), false));
  auto root = *read_mcode_config(path());
  std::vector<std::string> keys;
  for (const auto& kv : root["custom_provider"]) {
    keys.push_back(kv.first.as<std::string>());
  }
  // Replacing y and x keeps their places, and the new key z goes to the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "acct", "y", "z"}));
  EXPECT_EQ(root["custom_provider"]["y"]["baseUrl"].as<std::string>(), "https://new");
  // Comments do not survive, since the file is written from the parsed document.
  EXPECT_EQ(read_file(path()).find("# comment"), std::string::npos);
  // Removing moves the last entry into the removed one's place.
  write(path(), "custom_provider:\n  a: {}\n  b: {}\n  c: {}\n");
  ASSERT_TRUE(edit_mcode_config(path(), "a", std::nullopt, false));
  keys.clear();
  for (const auto& kv : (*read_mcode_config(path()))["custom_provider"]) {
    keys.push_back(kv.first.as<std::string>());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "b"}));
  // A file without custom_provider gets an empty mapping.
  write(path(), "theme: dark\n");
  ASSERT_TRUE(edit_mcode_config(path(), "gone", std::nullopt, false));
  EXPECT_TRUE((*read_mcode_config(path()))["custom_provider"].IsMap());
}

TEST_F(McodeTest, LockFolderAge) {
  write(path(), kConfig);
  fs::path lock = path().string() + ".lock";
  fs::create_directory(lock);
  // A lock backdated by 5 still blocks the edit and is left in place. Backdated by 11 it counts as
  // abandoned, so the edit takes it over and removes it afterwards.
  backdate(lock, 5);
  EXPECT_EQ(edit_mcode_config(path(), "z", j(R"({"kind":"custom"})"), true).error().text,
            "MCode configuration is busy; retry after MCode finishes saving");
  EXPECT_TRUE(fs::exists(lock));
  backdate(lock, 11);
  ASSERT_TRUE(edit_mcode_config(path(), "z", j(R"({"kind":"custom"})"), true));
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(McodeTest, TwoWritersOverAStaleLockLeaveOneHolder) {
  write(path(), kConfig);
  fs::path lock = path().string() + ".lock";
  for (int round = 0; round < 20; ++round) {
    fs::create_directory(lock);
    backdate(lock, 60);
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        // Both threads spin here until go is set, so they reach the stale lock at nearly the same
        // time.
        while (!go) {
        }
        auto held = McodeLock::acquire(path());
        if (held) {
          int now = ++holders;
          int seen = most;
          // Raises most to the highest holder count seen. A failed exchange reloads seen, so the
          // loop ends once another thread has stored a value at least as high.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // The count drops while held is still in scope, so the next holder is not counted
          // together with this one.
          --holders;
        } else {
          EXPECT_EQ(held.error().text,
                    "MCode configuration is busy; retry after MCode finishes saving");
        }
      });
    }
    go = true;
    for (auto& t : threads) {
      t.join();
    }
    // Exactly 1 means that the threads never held the lock together and that at least one of them
    // got it.
    EXPECT_EQ(most, 1) << "round " << round;
    EXPECT_FALSE(fs::exists(lock));
  }
}

TEST_F(McodeTest, KeyedWritesRunTheDatabaseStepInsideTheGuardedWrite) {
  write(path(), kConfig);
  auto writers = make_writers(deps());
  // The failing step stands in for the database save: its error reaches the caller and the file
  // keeps its old text. An empty step, as in the later call, is allowed.
  auto failed = writers.keyed_upsert("z", j(R"({"kind":"custom"})"), true, [] {
    return Status(fail(AppError::database("save failed")));
  });
  EXPECT_EQ(failed.error().text, "save failed");
  EXPECT_EQ(read_file(path()), kConfig);
  ASSERT_TRUE(writers.keyed_upsert("z", j(R"({"kind":"custom"})"), true, {}));
  EXPECT_TRUE(*writers.has_live_provider("z"));
  EXPECT_EQ((*writers.read_live_providers())["y"]["baseUrl"], "https://y.example");
}

}  // namespace
}  // namespace tallowby::tools::mcode
