// The backup-location commands over a fake backup storage: which rows reach the interface, how
// revealing answers an unknown id, a missing folder and a file manager that cannot be started,
// and that the registered runners answer with the storage's results and texts.

#include "commands/backup_locations.hpp"

#include <gtest/gtest.h>

#include "commands/fake_invocation.hpp"
#include "services/provider/service_fixture.hpp"
#include "services/sync/backup_storage.hpp"

namespace tallowby::commands {
namespace {

namespace fs = std::filesystem;
using cmdtest::FakeShell;
using services::BackupLocationInfo;
using services::sync::BackupStorage;

BackupLocationInfo row(std::string id, std::uint64_t items, std::uint64_t bytes) {
  BackupLocationInfo r;
  r.id = std::move(id);
  r.path = "/b/" + r.id;
  r.item_count = items;
  r.size_bytes = bytes;
  r.deletable = r.id != "database";
  return r;
}

// Knows "database", "skills" (folder "/b/skills") and "hermes" (no folder).
BackupStorage fake_storage(std::vector<std::string>* cleared = nullptr) {
  return {
      .list_locations =
          [] {
            return std::vector{row("database", 0, 0), row("skills", 2, 30), row("hermes", 0, 0)};
          },
      .existing_dir = [](std::string_view id) -> Result<fs::path> {
        if (id == "skills") {
          return fs::path("/b/skills");
        }
        if (id == "hermes") {
          return fail(AppError::invalid_input("目录不存在: /b/hermes"));
        }
        return fail(AppError::invalid_input(fmt::format("未知的备份类别: {}", id)));
      },
      .clear_location = [cleared](std::string_view id) -> Result<std::uint64_t> {
        if (id == "database") {
          return fail(AppError::invalid_input("备份类别 database 不支持整体删除"));
        }
        if (cleared != nullptr) {
          cleared->emplace_back(id);
        }
        return 30;
      },
  };
}

TEST(BackupLocationRows, EmptyRowsAreDroppedButTheDatabaseRowStays) {
  const auto rows = backup_locations::rows_in_use(fake_storage());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json::dump_compact(rows[0].to_json()),
            R"({"id":"database","path":"/b/database","sizeBytes":0,"itemCount":0,)"
            R"("lastModified":null,"deletable":false})");
  EXPECT_EQ(rows[1].id, "skills");
}

TEST(BackupLocationReveal, AnswersTrueOrTheFailureText) {
  const BackupStorage storage = fake_storage();
  struct Case {
    std::string id;
    Status shown;
    std::string want;  // empty: true, the folder shown
  };
  const Case cases[] = {
      {"skills", {}, ""},
      {"nope", {}, "无效输入: 未知的备份类别: nope"},
      {"hermes", {}, "无效输入: 目录不存在: /b/hermes"},
      {"skills", fail(AppError::message("xdg-open not found on PATH")),
       "打开文件夹失败: xdg-open not found on PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.want);
    std::vector<fs::path> shown;
    auto got = backup_locations::reveal(storage, c.id, [&](const fs::path& dir) {
      shown.push_back(dir);
      return c.shown;
    });
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_TRUE(*got);
      EXPECT_EQ(shown, std::vector<fs::path>{"/b/skills"});
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.want);
    }
  }
}

class BackupLocationCommands : public services::provider::testing::ServiceTest {
 public:
  BackupLocationCommands() {
    ctx().backup_storage = std::make_shared<BackupStorage>(fake_storage(&cleared_));
    shell_.app->manage(std::shared_ptr<services::AppContext>(std::shared_ptr<void>{}, &ctx()));
  }
  template <TaskRunner Runner>
  cmdtest::Answer call(std::string command, json::Value payload = json::Value::object()) {
    return shell_.call<Runner>(std::move(command), std::move(payload));
  }

  std::vector<std::string> cleared_;
  FakeShell shell_;
};

TEST_F(BackupLocationCommands, RunnersAnswerWithTheStoragesResults) {
  const auto listed = call<&run_task<&list_backup_locations, "state">>("list_backup_locations");
  ASSERT_TRUE(listed.ok) << listed.body;
  EXPECT_EQ(json::Value::parse(listed.body).size(), 2u) << listed.body;

  const auto freed =
      call<&run_task<&delete_backup_location, "state", "id">>("delete_backup_location",
                                                              {{"id", "skills"}});
  EXPECT_TRUE(freed.ok);
  EXPECT_EQ(freed.body, "30");
  const auto refused =
      call<&run_task<&delete_backup_location, "state", "id">>("delete_backup_location",
                                                              {{"id", "database"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, "无效输入: 备份类别 database 不支持整体删除");
  EXPECT_EQ(cleared_, std::vector<std::string>{"skills"});

  const auto unknown = call<&run_task<&reveal_backup_location, "state", "id">>(
      "reveal_backup_location", {{"id", "nope"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.body, "无效输入: 未知的备份类别: nope");
}

}  // namespace
}  // namespace tallowby::commands
