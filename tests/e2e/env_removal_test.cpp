// Conflicting environment variables removed over the bridge by the real program: the scan's
// entries back up into a private file, then leave their files line by line; an entry the scan
// does not report stops the run with the file as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(EnvRemoval, ScannedConflictsLeaveTheirFilesAfterAPrivateBackupAndForgedOnesStop) {
  TempDir root;
  tallowby::testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ProgramEnv env = private_program_env(root.path());
  const fs::path conf = env.home / ".config" / "environment.d" / "10-ai.conf";
  const fs::path bashrc = env.home / ".bashrc";
  write_file(conf, "# tools\nANTHROPIC_BASE_URL=https://relay.invalid\nEDITOR=vim\n");
  const std::string bashrc_text =
      "# shell\nexport PATH=\"$HOME/bin:$PATH\"\nexport ANTHROPIC_API_KEY=sk-ant-e2e-1\n"
      "alias ll='ls -l'\n";
  write_file(bashrc, bashrc_text);
  std::unique_ptr<Program> program;
  auto bridge = start_headless(program, env, root.path(), "main", kWait);
  ASSERT_TRUE(bridge.has_value()) << (program ? program->stderr_text() : "");

  auto scanned = invoke(*bridge, "check_env_conflicts", R"({"app":"claude"})");
  ASSERT_EQ(scanned.status, 200) << scanned.body;
  json::Value conflicts = json::Value::parse(scanned.body);
  ASSERT_GE(conflicts.size(), 2u) << scanned.body;

  // A forged entry after a real one: the real one goes, the forged one stops the run.
  json::Value forged = conflicts[1];
  forged["sourcePath"] = "/etc/passwd";
  auto refused = invoke(*bridge, "delete_env_vars",
                        json::Value{{"conflicts", json::Value::array({forged})}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("删除环境变量失败: "), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("备份已保存到: "), std::string::npos) << refused.body;
  EXPECT_EQ(read_file(bashrc), bashrc_text);

  json::Value both = json::Value::array({conflicts[0], conflicts[1]});
  auto removed = invoke(*bridge, "delete_env_vars", json::Value{{"conflicts", both}}.dump());
  ASSERT_EQ(removed.status, 200) << removed.body;
  const json::Value info = json::Value::parse(removed.body);
  const fs::path backup = info["backupPath"].get<std::string>();
  EXPECT_EQ(backup.parent_path(), env.home / ".quillmark-tallowby" / "backups");
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_EQ(mode_of(backup.parent_path()), 0700u);
  EXPECT_EQ(json::Value::parse(read_file(backup)), info);
  EXPECT_EQ(read_file(conf), "# tools\nEDITOR=vim\n");
  EXPECT_EQ(read_file(bashrc), "# shell\nexport PATH=\"$HOME/bin:$PATH\"\nalias ll='ls -l'\n");

  // Gone now: a second run stops after its own backup, the earlier backups untouched.
  auto again = invoke(*bridge, "delete_env_vars", json::Value{{"conflicts", both}}.dump());
  EXPECT_EQ(again.status, 400);
  std::size_t backups = 0;
  for (const auto& e : fs::directory_iterator(backup.parent_path())) {
    backups += e.path().filename().string().starts_with("env-backup-") ? 1 : 0;
  }
  EXPECT_EQ(backups, 3u);
  EXPECT_TRUE(fs::exists(backup));
}

}  // namespace
}  // namespace tallowby::e2e
