/*
 * Checks how Qoder's edition and config folder are chosen and how its settings file is edited
 * under a lock. Edition and folder come from the app settings, the environment or a default, in
 * that order of weight. An edit runs a file step and then a follow-up step; its tests cover
 * success, roll-back, an edit without effect, two editions at once and an exception inside the
 * lock. The lock outlives a single test, so the one that leaves it marked as failed must also
 * clear it.
 */
#include "tools/qoder/qoder_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "eventually.hpp"
#include "settings/settings_store.hpp"
#include "tools/qoder/qoder_providers.hpp"

namespace tallowby::tools::qoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

class QoderSettingsTest : public ::testing::Test {
 protected:
  // SetUp runs after the members below have pointed the environment at the temporary home, so
  // settings loaded after this reset come from there. TearDown resets again while that environment
  // still holds, to keep this test's settings from reaching the next one.
  void SetUp() override { settings::testing::reset_settings_cell(); }
  void TearDown() override { settings::testing::reset_settings_cell(); }

  void write_app_settings(std::string_view json_text) {
    fs::create_directories(home_.path() / ".quillmark-tallowby");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the reset that follows.
    std::ofstream(home_.path() / ".quillmark-tallowby" / "settings.json") << json_text;
    settings::testing::reset_settings_cell();
  }
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Must stay above env_: members are initialised in order of declaration, and env_ reads
  // home_.path().
  TempDir home_;
  ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  ScopedEnv qoder_{"QODER_CONFIG_DIR", std::nullopt};
  ScopedEnv qoder_cn_{"QODERCN_CONFIG_DIR", std::nullopt};
  // LC_ALL and LC_MESSAGES outrank LANG in the usual locale rules, so both are cleared to let the
  // tests steer the system language through LANG alone.
  ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  ScopedEnv lc_messages_{"LC_MESSAGES", std::nullopt};
};

TEST_F(QoderSettingsTest, EditionFollowsTheStoredSettings) {
  struct Case {
    const char* settings;
    const char* system_lang;
    bool cn;
  };
  // A stored edition wins over the stored language, and that wins over the system language. The
  // first row shows it: "global" beats both "zh" and zh_CN, giving false. With nothing stored LANG
  // decides, and zh_TW counts as Chinese just like zh_CN.
  const Case cases[] = {
      {R"({"qoderEdition": "global", "language": "zh"})", "zh_CN.UTF-8", false},
      {R"({"qoderEdition": "cn", "language": "en"})", "en_US.UTF-8", true},
      {R"({"language": "zh-TW"})", "en_US.UTF-8", true},
      {R"({"language": "en"})", "zh_CN.UTF-8", false},
      {R"({})", "zh_CN.UTF-8", true},
      {R"({})", "zh_TW.UTF-8", true},
      {R"({})", "de_DE.UTF-8", false},
  };
  for (const auto& c : cases) {
    ScopedEnv lang("LANG", std::string(c.system_lang));
    write_app_settings(c.settings);
    EXPECT_EQ(is_qoder_cn(), c.cn) << c.settings << " / " << c.system_lang;
  }
}

TEST_F(QoderSettingsTest, LanguageValuesTheStoreWouldDropAreJudgedOnTheRecord) {
  // The settings store keeps only known languages, so these forms are checked on the record.
  ScopedEnv lang("LANG", std::string("zh_CN.UTF-8"));
  settings::AppSettings s;
  s.language = "ZH";
  EXPECT_TRUE(settings::qoder_edition_is_cn(s));
  s.language = "";  // set but empty: the system language is not consulted
  EXPECT_FALSE(settings::qoder_edition_is_cn(s));
}

TEST_F(QoderSettingsTest, ConfigDirPrefersOverrideThenEnvironmentThenHome) {
  EXPECT_EQ(qoder_config_dir(false), home_.path() / ".qoder");
  EXPECT_EQ(qoder_config_dir(true), home_.path() / ".qoder-cn");
  {
    // A variable that is set but empty counts as unset; otherwise the folder would become an empty
    // path.
    ScopedEnv empty("QODER_CONFIG_DIR", std::string(""));
    EXPECT_EQ(qoder_config_dir(false), home_.path() / ".qoder");
  }
  {
    ScopedEnv g("QODER_CONFIG_DIR", std::string("/env/qoder"));
    ScopedEnv c("QODERCN_CONFIG_DIR", std::string("/env/qoder-cn"));
    EXPECT_EQ(qoder_config_dir(false), fs::path("/env/qoder"));
    EXPECT_EQ(qoder_config_dir(true), fs::path("/env/qoder-cn"));
    // The app setting outranks the environment, but just for the edition it names: the other one
    // keeps following its own variable.
    write_app_settings(R"({"qoderCnConfigDir": "~/custom-cn"})");
    EXPECT_EQ(qoder_config_dir(true), home_.path() / "custom-cn");
    EXPECT_EQ(qoder_config_dir(false), fs::path("/env/qoder"));
  }
  // The two variables are gone with their block, while the stored override is still in force.
  EXPECT_EQ(qoder_settings_path(true), home_.path() / "custom-cn" / "settings.json");
}

TEST_F(QoderSettingsTest, CurrentModelIsSetUnderTheEditionLock) {
  const fs::path file = qoder_settings_path(true);
  write(file, "{\n  // mine\n  \"model\": {\"name\": \"x/y\", \"level\": 2}\n}\n");
  ASSERT_TRUE(set_qoder_current_model_locked(true, "auto"));
  // The name alone is replaced: the comment, the layout and the sibling "level" stay byte for
  // byte.
  EXPECT_EQ(read_file(file), "{\n  // mine\n  \"model\": {\"name\": \"auto\", \"level\": 2}\n}\n");
  EXPECT_FALSE(fs::exists(qoder_settings_path(false)));
  // A file whose "model" is given twice, or is not an object, is refused and left as it is.
  for (const char* text : {R"({"model": {"name": "a/b"}, "model": {"name": "c/d"}})",
                           R"({"model": "a/b"})"}) {
    write(file, text);
    auto refused = set_qoder_current_model_locked(true, "auto");
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind, ErrorKind::Config) << text;
    EXPECT_EQ(read_file(file), text);
  }
  // A byte-order mark does not stop the switch.
  write(file, "\xEF\xBB\xBF{\"model\": {\"name\": \"a/b\"}}");
  // The bytes EF BB BF stand before the opening brace, where a strict JSON parser would stop.
  ASSERT_TRUE(set_qoder_current_model_locked(true, "auto"));
  EXPECT_EQ(*read_qoder_current_model(true), "auto");
  const AppError error = qoder_invalid_input("Pick a model");
  EXPECT_EQ(error.kind, ErrorKind::InvalidInput);
  // display() puts a prefix for the error kind in front of the message that was passed in.
  EXPECT_EQ(error.display(), "无效输入: Pick a model");
}

TEST_F(QoderSettingsTest, EditKeepsCommentsAndRollsBackWhenTheFollowUpFails) {
  const fs::path file = qoder_settings_path(false);
  const std::string original = "{\n  // picked by hand\n  \"model\": \"auto\"\n}\n";
  write(file, original);
  // Builds the file step of an edit: the outer function takes the model, the returned one the
  // path, the innermost changes the parsed root. The pointer is captured by value because the
  // returned function outlives this call; the string literals it points at last as long as the
  // program.
  auto set_model = [](const char* model) {
    return [model](const fs::path& path) {
      return edit_jsonc_file(path, [model](json::Value& root) -> Status {
        root["model"] = model;
        return {};
      });
    };
  };

  // The follow-up's own value is what the edit returns, here 7.
  auto ok = edit_qoder_settings(false, set_model("max"), [] { return Result<int>(7); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(read_file(file), "{\n  // picked by hand\n  \"model\": \"max\"\n}\n");

  // The roll-back goes to the state before this edit, so the file must say "max" from the first
  // edit and not the original "auto".
  auto refused = edit_qoder_settings(false, set_model("other"), []() -> Status {
    return fail(AppError::database("row update failed"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "row update failed");
  EXPECT_EQ(read_file(file), "{\n  // picked by hand\n  \"model\": \"max\"\n}\n");
}

TEST_F(QoderSettingsTest, EditThatChangesNothingDoesNotRewriteTheFile) {
  const fs::path file = qoder_settings_path(true);
  // The odd spacing is deliberate: a rewrite in a normal layout would change the bytes even though
  // the value is the same.
  write(file, "{ \"model\" : \"auto\" }");
  const auto before = fs::last_write_time(file);
  // Gives a rewrite time to show as a different modification time.
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(edit_qoder_settings(
      true,
      [](const fs::path& path) {
        return edit_jsonc_file(path, [](json::Value& root) -> Status {
          root["model"] = "auto";
          return {};
        });
      },
      []() -> Status { return {}; }));
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(read_file(file), "{ \"model\" : \"auto\" }");
}

TEST_F(QoderSettingsTest, EditionsDoNotBlockEachOther) {
  // The first promise reports that the CN step is running inside its lock, and the second keeps it
  // there until the test lets go.
  std::promise<void> cn_inside;
  std::promise<void> release_cn;
  auto release = release_cn.get_future().share();
  auto cn_edit = std::async(std::launch::async, [&] {
    return edit_qoder_settings(
        true,
        [&](const fs::path&) -> Status {
          cn_inside.set_value();
          release.wait();
          return {};
        },
        []() -> Status { return {}; });
  });
  // Without this wait the other edit could finish before the CN lock was even taken, and the test
  // would prove nothing.
  cn_inside.get_future().wait();
  // The CN edit holds its lock; the international one must still run to completion.
  auto global_edit = std::async(std::launch::async, [&] {
    return edit_qoder_settings(
        false, [](const fs::path&) -> Status { return {}; }, []() -> Status { return {}; });
  });
  // A bounded wait, so a lock shared by both editions ends in a failed check and not in a hang.
  const bool finished =
      global_edit.wait_for(tallowby::testing::kWaitLimit) == std::future_status::ready;
  // Has to come before any get() or return. The destructor of a future from std::async waits for
  // its task, so leaving with the CN step still blocked would never end.
  release_cn.set_value();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(cn_edit.get());
  if (finished) {
    EXPECT_TRUE(global_edit.get());
  }
}

TEST_F(QoderSettingsTest, LockOfAFailedEditIsRefusedAfterwards) {
  // Log lines are discarded while this test runs, until the empty capture at the end.
  log::set_capture([](log::Level, std::string_view, std::string_view) {});
  // The exception reaches the caller, and the lock stays marked as failed behind it.
  EXPECT_THROW((void)edit_qoder_settings(
                   true, [](const fs::path&) -> Status { throw std::runtime_error("boom"); },
                   []() -> Status { return {}; }),
               std::runtime_error);
  // Shows that the refusal comes before the file step, not after it has already touched something.
  bool ran = false;
  auto refused = edit_qoder_settings(
      true,
      [&](const fs::path&) -> Status {
        ran = true;
        return {};
      },
      []() -> Status { return {}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Message);
  EXPECT_EQ(refused.error().text, "poisoned lock: another task failed inside");
  EXPECT_FALSE(ran);
  const fs::path file = qoder_settings_path(true);
  write(file, R"({"model": {"name": "a/b"}})");
  // Setting the model takes the same edition's lock by another route, so it must meet the mark too
  // and leave the file alone.
  auto model = set_qoder_current_model_locked(true, "auto");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().text, "poisoned lock: another task failed inside");
  EXPECT_EQ(read_file(file), R"({"model": {"name": "a/b"}})");
  // The other edition is unaffected.
  EXPECT_TRUE(edit_qoder_settings(
      false, [](const fs::path&) -> Status { return {}; }, []() -> Status { return {}; }));
  // Clear the mark so that later tests in this process can use the lock again.
  (void)core::fs::lock_file_operations(qoder_settings_lock_target(true));
  log::set_capture({});
}

}  // namespace
}  // namespace tallowby::tools::qoder
