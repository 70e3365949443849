// Start-up step 10: the legacy multi-app configuration goes through the full legacy loader
// (version check, migrations, write-back) before the database is opened.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/shell_fixture.hpp"
#include "app/startup.hpp"
#include "core/fs.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::app {
namespace {

namespace fs = std::filesystem;

// Runs the whole of setup_app against a real config.json in the temporary home, with the outer
// effects replaced by hooks. The dialog answers false, meaning exit, and the exit code is recorded
// while the test process lives on. The database is in memory, so the path passed to the open hook
// is ignored.
class StartupLegacyCheck : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    options_.hooks.migration_dialog = [this](const std::string& text) {
      dialog_texts_.push_back(text);
      return false;
    };
    options_.hooks.exit_process = [this](int code) { exit_codes_.push_back(code); };
    // A null hook means that this background migration is not started, so nothing but the legacy
    // loader works on the files under test.
    options_.hooks.start_codex_history_migration = nullptr;
    options_.hooks.start_common_config_migration = nullptr;
    options_.hooks.open_database = [](const fs::path&,
                                      database::DatabaseHooks hooks) -> Result<database::Database> {
      return database::Database::open_in_memory(std::move(hooks));
    };
  }

  void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // setup_app reads it.
    std::ofstream(p) << text;
  }
  // A file that cannot be opened gives an empty string, not an error.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  StartupOptions options_;
  std::vector<std::string> dialog_texts_;
  std::vector<int> exit_codes_;
};

// The old layout has `providers` at the top level and no `version`. It is refused through the
// dialog, the exit code is 1, and the file keeps its exact bytes. setup_app still returns success,
// because the exit went through the hook.
TEST_F(StartupLegacyCheck, VersionOneFileIsRefusedWithTheMigrationDialog) {
  const std::string v1 = R"({"providers":{},"current":""})";
  write_file(settings::app_config_dir() / "config.json", v1);
  ASSERT_TRUE(setup_app(*app_, options_));
  ASSERT_EQ(dialog_texts_.size(), 1u);
  EXPECT_NE(dialog_texts_[0].find(".quillmark-tallowby/config.json"), std::string::npos)
      << dialog_texts_[0];
  EXPECT_EQ(exit_codes_, std::vector<int>{1});
  EXPECT_EQ(slurp(settings::app_config_dir() / "config.json"), v1);
}

TEST_F(StartupLegacyCheck, LoadedFileIsBroughtUpToDateAndWrittenBack) {
  const std::string old = R"({"version":2,"claude":{"providers":{},"current":""},)"
                          R"("claude_common_config_snippet":"{}"})";
  write_file(settings::app_config_dir() / "config.json", old);
  write_file(core::fs::get_home_dir() / ".claude" / "CLAUDE.md", "Be brief.");
  ASSERT_TRUE(setup_app(*app_, options_));
  EXPECT_TRUE(dialog_texts_.empty());
  EXPECT_TRUE(logged("✓ 配置文件加载成功"));
  // The backup holds the text as it was before the loader changed anything.
  EXPECT_EQ(slurp(settings::app_config_dir() / "config.json.bak"), old);
  // The brought-up-to-date file went into the database and was archived.
  EXPECT_TRUE(logged("✓ 配置迁移成功"));
  EXPECT_FALSE(fs::exists(settings::app_config_dir() / "config.json"));
  // After the move into the database, config.json is gone under its own name, so the written-back
  // form is read from the archived file.
  auto written = json::parse(slurp(settings::app_config_dir() / "config.json.migrated"));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->contains("gemini"));
  EXPECT_FALSE(written->contains("claude_common_config_snippet"));
  EXPECT_EQ((*written)["common_config_snippets"]["claude"], json::Value("{}"));
  EXPECT_EQ((*written)["mcp"]["servers"], json::Value::object());
  const auto& prompts = (*written)["prompts"]["claude"]["prompts"];
  // The prompt taken in from CLAUDE.md is reached through the first entry, whatever its key, so
  // there has to be exactly one.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts.begin().value()["content"], json::Value("Be brief."));
}

}  // namespace
}  // namespace tallowby::app
