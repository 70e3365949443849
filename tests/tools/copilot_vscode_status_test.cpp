// The VS Code mirror's status and the saving of its settings, against a temporary home whose
// settings file holds the `copilotVscode` entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/paths.hpp"
#include "core/scoped_temp_home.hpp"
#include "settings/settings_store.hpp"
#include "tools/copilot_vscode/status.hpp"
#include "tools/tool_test_files.hpp"

namespace tallowby::tools::copilot_vscode {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::read_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;
using tallowby::testing::write_text;

// Takes the mirror through its states in a temporary home: off, pending, in step, blocked by a bad
// target, and turned off again. TALLOWBY_TEST_HOME leads the settings code to that home, where
// use_settings writes the settings file and then resets the settings cell, so that the next read
// sees the new text. The cell is also reset before and after each test, since settings left in it
// would carry over to the next one.
class VsCodeStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    testing::clear_remembered_failure();
    write_text(providers_, R"({"providers": [{"name": "acme", "baseUrl": "https://a.test"}],
                              "models": [{"id": "m1", "provider": "acme"}]})");
    // Only the folder exists at first; the first sync that is enabled has to create the target
    // file itself.
    fs::create_directories(target_.parent_path());
  }
  void TearDown() override { settings::testing::reset_settings_cell(); }

  void use_settings(bool enabled) {
    write_text(home_.path() / core::kAppDirName / "settings.json",
               std::string(R"({"copilotVscode": {"enabled": )") + (enabled ? "true" : "false") +
                   R"(, "targets": [")" + target_.string() + R"("]}})");
    settings::testing::reset_settings_cell();
  }

  // Must stay the first member: members are initialised in declaration order, and the three below
  // take their paths from it.
  TempDir home_;
  ScopedEnv test_home_{"TALLOWBY_TEST_HOME", home_.path().string()};
  fs::path providers_ = home_.path() / ".copilot/providers.json";
  fs::path target_ = home_.path() / ".config/Code/User/chatLanguageModels.json";
};

TEST_F(VsCodeStatusTest, StatusFollowsTheFilesAndTheSettings) {
  use_settings(false);
  EXPECT_EQ(get_copilot_vscode_sync_status(providers_).value(), VsCodeSyncStatus{});
  EXPECT_TRUE(sync_copilot_vscode(providers_));
  EXPECT_FALSE(fs::exists(target_));  // disabled: nothing written

  use_settings(true);
  // Enabled with no target file yet means pending without an error; the sync on the next line
  // clears it.
  EXPECT_EQ(get_copilot_vscode_sync_status(providers_).value(), (VsCodeSyncStatus{true, {}}));
  ASSERT_TRUE(sync_copilot_vscode(providers_));
  EXPECT_EQ(get_copilot_vscode_sync_status(providers_).value(), VsCodeSyncStatus{});

  // A file VS Code cannot be given the groups: pending, with the planning error.
  write_text(target_, "{}");
  const auto broken = get_copilot_vscode_sync_status(providers_).value();
  EXPECT_TRUE(broken.pending);
  ASSERT_TRUE(broken.error);
  EXPECT_NE(broken.error->find("valid JSONC array"), std::string::npos);
  EXPECT_EQ(to_json(VsCodeSyncStatus{}).dump(), R"({"pending":false,"error":null})");
}

TEST_F(VsCodeStatusTest, TurningTheSyncOffRemovesTheGroupsAndSavesTheSettings) {
  use_settings(true);
  ASSERT_TRUE(sync_copilot_vscode(providers_));
  ASSERT_NE(read_file(target_).find("tallowbyCopilotCli"), std::string::npos);
  settings::AppSettings record = settings::settings_snapshot();
  // Copied before the flag flips, because the save is given both the old and the new settings; the
  // target path stays in both.
  const settings::SyncSettings previous = record.copilot_vscode;
  record.copilot_vscode.enabled = false;
  ASSERT_TRUE(apply_copilot_vscode_settings(previous, record.copilot_vscode, record, providers_));
  EXPECT_EQ(read_file(target_).find("tallowbyCopilotCli"), std::string::npos);
  EXPECT_FALSE(settings::settings_snapshot().copilot_vscode.enabled);
}

}  // namespace
}  // namespace tallowby::tools::copilot_vscode
