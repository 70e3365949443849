// The database commands through their registered runners, over a real database file in a
// temporary home: backups made, listed, renamed, deleted and restored (the restore waiting for
// a held sync_lock), the damage kept until a restore succeeds, the SQL export and import with
// the post-import sync, and the live re-sync.

#include "commands/import_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/fake_invocation.hpp"
#include "core/runtime.hpp"
#include "database/dao/settings_keys.hpp"
#include "services/database_damage.hpp"
#include "services/provider/service_fixture.hpp"

namespace tallowby::commands {
namespace {

namespace fs = std::filesystem;
using cmdtest::Answer;
using cmdtest::AnswerBox;
using cmdtest::FakeShell;
using models::AppType;
using services::provider::testing::card;

class ImportExportTest : public services::provider::testing::ServiceTest {
 public:
  ImportExportTest() {
    auto opened = database::Database::init({.file = db_file()});
    EXPECT_TRUE(opened) << opened.error().display();
    ctx().db = std::move(*opened);
    // The tools' own MCP and skill writers are not under test here.
    hooks().reproject_mcp = [](AppType) -> Status { return {}; };
    hooks().sync_all_mcp = []() -> Status { return {}; };
    hooks().project_skills = [](AppType) -> Status { return {}; };
    shell_.app->manage(std::shared_ptr<services::AppContext>(std::shared_ptr<void>{}, &ctx()));
  }

  fs::path db_file() const { return home() / ".quillmark-tallowby" / "tallowby.db"; }
  fs::path backups() const { return db_file().parent_path() / "backups"; }

  template <TaskRunner Runner>
  Answer call(std::string command, json::Value payload = json::Value::object()) {
    return shell_.call<Runner>(std::move(command), std::move(payload));
  }
  void put_setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(database::dao::set_setting(ctx().db, key, value));
  }
  std::string setting(std::string_view key) {
    return database::dao::get_setting(ctx().db, key).value().value_or("<none>");
  }

  FakeShell shell_;
};

constexpr auto kCreate = &run_task<&create_db_backup, "state">;
constexpr auto kList = &run_task<&list_db_backups, "state">;
constexpr auto kRename = &run_task<&rename_db_backup, "state", "oldFilename", "newName">;
constexpr auto kDelete = &run_task<&delete_db_backup, "state", "filename">;
constexpr auto kRestore = &run_task<&restore_db_backup, "state", "filename">;
constexpr auto kDamage = &run_inline<&get_database_damage, "state">;
constexpr auto kExport = &run_task<&export_config_to_file, "state", "filePath">;
constexpr auto kImport = &run_task<&import_config_from_file, "state", "filePath">;
constexpr auto kResync = &run_task<&sync_current_providers_live, "state">;

std::string unquote(const std::string& body) { return json::Value::parse(body).get<std::string>(); }

TEST_F(ImportExportTest, BackupsAreMadeListedRenamedDeletedAndRestored) {
  put_setting("marker", "first");
  const Answer made = call<kCreate>("create_db_backup");
  ASSERT_TRUE(made.ok) << made.body;
  const std::string first = unquote(made.body);
  EXPECT_TRUE(first.starts_with("db_backup_") && first.ends_with(".db")) << first;

  const Answer renamed =
      call<kRename>("rename_db_backup", {{"oldFilename", first}, {"newName", "  before.db "}});
  ASSERT_EQ(renamed.body, "\"before.db\"");
  put_setting("marker", "second");

  // Refusals reach the interface as the error's display text.
  struct Refusal {
    std::string filename;
    std::string text;
  };
  const Refusal refusals[] = {
      {"../tallowby.db", "无效输入: Invalid backup filename"},
      {"sub/x.db", "无效输入: Invalid backup filename"},
      {"x.sql", "无效输入: Invalid backup filename"},
      {"absent.db", "无效输入: Backup file not found: absent.db"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.filename);
    const Answer a = call<kRestore>("restore_db_backup", {{"filename", r.filename}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, r.text);
    EXPECT_EQ(setting("marker"), "second");
  }

  const Answer restored = call<kRestore>("restore_db_backup", {{"filename", "before.db"}});
  ASSERT_TRUE(restored.ok) << restored.body;
  const std::string safety = unquote(restored.body);
  EXPECT_TRUE(safety.starts_with("db_backup_")) << safety;
  EXPECT_FALSE(safety.ends_with(".db"));
  EXPECT_EQ(setting("marker"), "first");

  const json::Value listed = json::Value::parse(call<kList>("list_db_backups").body);
  std::vector<std::string> names;
  for (const auto& e : listed) {
    names.push_back(e["filename"].get<std::string>());
  }
  EXPECT_NE(std::find(names.begin(), names.end(), safety + ".db"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "before.db"), names.end());

  EXPECT_EQ(call<kDelete>("delete_db_backup", {{"filename", "before.db"}}).body, "null");
  EXPECT_FALSE(fs::exists(backups() / "before.db"));
  EXPECT_EQ(call<kDelete>("delete_db_backup", {{"filename", "before.db"}}).body,
            "无效输入: Backup file not found: before.db");
}

TEST_F(ImportExportTest, ADamageFoundWhileRunningIsAnsweredUntilARestoreSucceeds) {
  auto damage = [&] { return shell_.call_inline<kDamage>("get_database_damage"); };
  EXPECT_EQ(damage().body, "null");
  const std::string name = unquote(call<kCreate>("create_db_backup").body);

  const database::DamageReport found{.connection = "main",
                                     .file = db_file().string(),
                                     .statement = "INSERT OR IGNORE INTO proxy_request_logs",
                                     .error = "database disk image is malformed"};
  ASSERT_TRUE(ctx().database_damage->record(found));
  // Only the first damage is kept.
  EXPECT_FALSE(ctx().database_damage->record({.connection = "main", .statement = "SELECT 2"}));
  const json::Value expected = json::Value::object({{"connection", "main"},
                                                    {"file", db_file().string()},
                                                    {"statement", found.statement},
                                                    {"error", found.error}});
  EXPECT_EQ(json::Value::parse(damage().body), expected);

  // A restore that fails leaves the damage in place.
  EXPECT_FALSE(call<kRestore>("restore_db_backup", {{"filename", "absent.db"}}).ok);
  EXPECT_EQ(json::Value::parse(damage().body), expected);

  const Answer restored = call<kRestore>("restore_db_backup", {{"filename", name}});
  ASSERT_TRUE(restored.ok) << restored.body;
  EXPECT_EQ(damage().body, "null");
}

TEST_F(ImportExportTest, BackupWithoutADatabaseFileIsAConfigError) {
  auto memory = database::Database::open_in_memory();
  ASSERT_TRUE(memory);
  ctx().db = std::move(*memory);
  fs::remove(db_file());
  const Answer a = call<kCreate>("create_db_backup");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "配置错误: Database file not found, backup skipped");
  EXPECT_EQ(call<kList>("list_db_backups").body, "[]");
}

TEST_F(ImportExportTest, RestoreWaitsForARunningSyncToFinish) {
  const std::string name = unquote(call<kCreate>("create_db_backup").body);
  put_setting("marker", "live");
  auto held = ctx().sync_lock->try_lock();
  ASSERT_TRUE(held);

  AnswerBox box;
  shell_.spawn<kRestore>("restore_db_backup", {{"filename", name}}, box);
  // While the sync holds its lock nothing is restored.
  EXPECT_FALSE(box.wait(std::chrono::milliseconds(300)).has_value());
  EXPECT_EQ(setting("marker"), "live");

  held->unlock();
  const auto answer = box.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->body;
  EXPECT_EQ(setting("marker"), "<none>");
}

TEST_F(ImportExportTest, ExportThenImportBringsTheDataBackAndAnswersTheSafetyCopy) {
  put_setting("marker", "exported");
  const fs::path target = home() / "out" / "nested" / "all.sql";
  const Answer exported = call<kExport>("export_config_to_file", {{"filePath", target.string()}});
  ASSERT_TRUE(exported.ok) << exported.body;
  EXPECT_EQ(exported.body, R"({"success":true,"message":"SQL exported successfully","filePath":")" +
                               target.string() + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  put_setting("marker", "changed");
  const Answer imported = call<kImport>("import_config_from_file", {{"filePath", target.string()}});
  ASSERT_TRUE(imported.ok) << imported.body;
  const json::Value result = json::Value::parse(imported.body);
  EXPECT_EQ(result["message"], "SQL imported successfully");
  EXPECT_FALSE(result.contains("warning")) << imported.body;
  const std::string backup_id = result["backupId"].get<std::string>();
  EXPECT_TRUE(fs::exists(backups() / (backup_id + ".db"))) << backup_id;
  EXPECT_EQ(setting("marker"), "exported");

  const fs::path missing = home() / "absent.sql";
  const Answer absent = call<kImport>("import_config_from_file", {{"filePath", missing.string()}});
  EXPECT_FALSE(absent.ok);
  EXPECT_EQ(absent.body, "无效输入: SQL 文件不存在: " + missing.string());
}

TEST_F(ImportExportTest, AFailedSyncAfterImportIsAWarningAndAfterRestoreOnlyLogged) {
  auto& tool = switched(AppType::Claude);
  store(AppType::Claude, card("a"));
  make_current(AppType::Claude, "a");
  const fs::path target = home() / "all.sql";
  ASSERT_TRUE(call<kExport>("export_config_to_file", {{"filePath", target.string()}}).ok);
  const std::string name = unquote(call<kCreate>("create_db_backup").body);

  tool.fail_next(tallowby::testing::FakeFailAt::BeforeStaging);
  const Answer imported = call<kImport>("import_config_from_file", {{"filePath", target.string()}});
  ASSERT_TRUE(imported.ok) << imported.body;
  const json::Value result = json::Value::parse(imported.body);
  EXPECT_EQ(result["success"], true);
  ASSERT_TRUE(result.contains("warning")) << imported.body;
  EXPECT_TRUE(result["warning"].get<std::string>().starts_with("后置同步状态失败: "))
      << imported.body;

  tool.fail_next(tallowby::testing::FakeFailAt::BeforeStaging);
  const Answer restored = call<kRestore>("restore_db_backup", {{"filename", name}});
  ASSERT_TRUE(restored.ok) << restored.body;
  EXPECT_TRUE(unquote(restored.body).starts_with("db_backup_")) << restored.body;

  // The re-sync on demand fails with the writer's error, and answers the object once it works.
  tool.fail_next(tallowby::testing::FakeFailAt::BeforeStaging);
  const Answer failed = call<kResync>("sync_current_providers_live");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.body.find("success"), std::string::npos) << failed.body;
  EXPECT_EQ(call<kResync>("sync_current_providers_live").body,
            R"({"success":true,"message":"Live configuration synchronized"})");
}

}  // namespace
}  // namespace tallowby::commands
