// The storage panel's backup locations over the real program's bridge in a temporary home: the
// rows in use, a folder shown through a fake opener, the refusals and a category cleared
// without touching the database backups beside it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "core/scoped_temp_home.hpp"
#include "e2e/e2e_support.hpp"

namespace tallowby::e2e {
namespace {

class BackupLocationsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = private_program_env(dir_.path());
    const fs::path app = env_.app_dir();
    write_file(app / "skill-backups" / "alpha-1" / "SKILL.md", "12345");
    write_file(app / "skill-backups" / "beta-1" / "SKILL.md", "123");
    write_file(app / "backups" / "backup_20250101.json", "{}");
    write_file(app / "backups" / "kept_by_hand.db", "SQLite format 3");
    // A fake opener records the folder it was given.
    write_file(bin_.path() / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                             (dir_.path() / "opened.txt").string() + "\"\n");
    ::chmod((bin_.path() / "xdg-open").c_str(), 0755);
    auto b = start_headless(program_, env_, dir_.path(), "main", kWait);
    ASSERT_TRUE(b.has_value()) << program_->stderr_text();
    bridge_ = *b;
  }
  HttpReply call(const std::string& command, const json::Value& body) {
    return invoke(bridge_, command, json::dump_compact(body));
  }
  json::Value rows() {
    const HttpReply listed = call("list_backup_locations", json::Value::object());
    EXPECT_EQ(listed.status, 200) << listed.body;
    return json::Value::parse(listed.body);
  }
  static const json::Value* row(const json::Value& rows, std::string_view id) {
    for (const auto& r : rows) {
      if (r.value("id", "") == id) {
        return &r;
      }
    }
    return nullptr;
  }

  TempDir dir_;
  TempDir bin_;
  tallowby::testing::ScopedEnv path_{
      "PATH", bin_.path().string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "")};
  ProgramEnv env_;
  std::unique_ptr<Program> program_;
  BridgeInfo bridge_;
};

TEST_F(BackupLocationsBridge, ListRevealAndClearTheBackupFolders) {
  const json::Value listed = rows();
  ASSERT_TRUE(listed.is_array()) << json::dump_compact(listed);
  EXPECT_EQ(listed[0].value("id", ""), "database");
  const json::Value* skills = row(listed, "skills");
  ASSERT_NE(skills, nullptr) << json::dump_compact(listed);
  EXPECT_EQ((*skills)["itemCount"], 2);
  EXPECT_EQ((*skills)["sizeBytes"], 8);
  EXPECT_EQ((*skills)["path"], (env_.app_dir() / "skill-backups").string());
  EXPECT_TRUE((*skills)["lastModified"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(row(listed, "hermes"), nullptr);

  const HttpReply shown = call("reveal_backup_location", {{"id", "skills"}});
  ASSERT_EQ(shown.body, "true");
  EXPECT_TRUE(eventually([&] {
    return read_file(dir_.path() / "opened.txt") == (env_.app_dir() / "skill-backups").string();
  }));
  const HttpReply missing = call("reveal_backup_location", {{"id", "hermes"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json::Value::parse(missing.body),
            "无效输入: 目录不存在: " + (env_.app_dir() / "backups" / "hermes").string());
  const HttpReply unknown = call("delete_backup_location", {{"id", "nope"}});
  EXPECT_EQ(json::Value::parse(unknown.body), "无效输入: 未知的备份类别: nope");
  const HttpReply refused = call("delete_backup_location", {{"id", "database"}});
  EXPECT_EQ(json::Value::parse(refused.body), "无效输入: 备份类别 database 不支持整体删除");

  ASSERT_EQ(call("delete_backup_location", {{"id", "legacyConfigBackups"}}).body, "2");
  EXPECT_FALSE(fs::exists(env_.app_dir() / "backups" / "backup_20250101.json"));
  EXPECT_TRUE(fs::exists(env_.app_dir() / "backups" / "kept_by_hand.db"));
  ASSERT_EQ(call("delete_backup_location", {{"id", "skills"}}).body, "8");
  EXPECT_FALSE(fs::exists(env_.app_dir() / "skill-backups"));
  const json::Value after = rows();
  EXPECT_EQ(row(after, "skills"), nullptr);
  EXPECT_EQ(row(after, "legacyConfigBackups"), nullptr);
  ASSERT_NE(row(after, "database"), nullptr);
  EXPECT_GE((*row(after, "database"))["itemCount"].get<int>(), 1);
}

}  // namespace
}  // namespace tallowby::e2e
