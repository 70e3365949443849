// The backup categories over a fixture application folder holding every one of them: which
// files belong to which category, how they are measured (links by their own length, ".DS_Store"
// only below the top level), the refusals, and clearing that removes exactly the category's
// files, waiting for the Codex history lock.

#include "services/sync/backup_storage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "../../core/scoped_temp_home.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "database/database.hpp"
#include "eventually.hpp"
#include "services/skills/store.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/history/migrations.hpp"

namespace tallowby::services::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using tallowby::testing::put_file;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

// The content is filler; only the length matters, since the tests compare byte totals.
void sized(const fs::path& p, std::size_t size) { put_file(p, std::string(size, 'x')); }

class BackupStorageTest : public ::testing::Test {
 protected:
  // The settings cell and the folder override are reset before the database opens and again in
  // TearDown. The override test never clears the folder it sets, so without the second reset it
  // would still be in force after that test.
  void SetUp() override {
    settings::testing::reset_settings_cell();
    settings::remember_app_config_dir_override(std::nullopt);
    auto opened = database::Database::init({.file = app_ / "tallowby.db"});
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    settings::remember_app_config_dir_override(std::nullopt);
    settings::testing::reset_settings_cell();
  }

  // One or more files of every category but "hermes", whose folder is empty.
  void fill_every_category() {
    // The files of 50, 100 and 1000 bytes are decoys. Each sits beside real ones with a nearly
    // fitting name or place, and counting one by mistake would change a total in the expected
    // table.
    const fs::path b = app_ / "backups";
    sized(b / "tallowby_backup_20260101.db", 10);
    sized(b / "backup_20250101.json", 3);
    sized(b / "backup_notes.txt", 50);  // no category's
    sized(app_ / "skill-backups" / "alpha" / "SKILL.md", 1);
    sized(app_ / "skill-backups" / "alpha" / "notes" / "a.txt", 2);
    sized(app_ / "skill-backups" / "alpha" / ".DS_Store", 4);  // measured below the top
    sized(app_ / "skill-backups" / ".DS_Store", 100);            // neither counted nor measured
    sized(b / "codex-official-history-unify-v1" / "s.jsonl", 5);
    sized(b / "codex-official-history-unify-restore-v1" / "s.jsonl", 6);
    sized(b / "codex-history-provider-migration-v1" / "s.jsonl", 7);
    sized(app_ / "backups" / "live-first-write" / "settings.json", 8);
    fs::create_directories(b / "hermes");
    sized(b / "openclaw" / "openclaw.json", 9);
    // The link is made before its target exists, which a symbolic link allows. Its own length is
    // that of the target path it stores, not the 1000 bytes behind it.
    fs::create_symlink(outside_.path() / "target.json", b / "openclaw" / "link.json");
    sized(outside_.path() / "target.json", 1000);  // never followed
    sized(b / "proxy-live-backup" / "claude.json", 11);
    sized(b / "env-backup-20260101.json", 12);
    sized(b / "env-backup-20260101.txt", 50);               // wrong ending
    fs::create_directories(b / "env-backup-folder.json");  // a folder is no file of a filter
    sized(app_ / "config.json.migrated", 13);
    sized(app_ / "config.json", 50);
    sized(app_ / "tallowby.db.v5-backup-20250101", 14);
    sized(app_ / "tallowby.db-backup-x", 50);  // no dot after the database's name
    sized(app_ / "toolsearch-backups" / "t.json", 15);
  }
  // Keeps the order of the rows, so comparing with a vector checks the order of the categories as
  // well as which of them are listed.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& row : list_backup_locations_info(*db_)) {
      ids.push_back(row.id);
    }
    return ids;
  }

  // The order of these members matters. The paths and the environment variable are built from
  // home_, so it comes first, and the variable is set before SetUp opens the database. Destruction
  // runs backwards, so the database closes before its temporary folder goes.
  TempDir home_;
  TempDir outside_;
  ScopedEnv env_home_{"TALLOWBY_TEST_HOME", home_.path().string()};
  const fs::path app_ = home_.path() / ".quillmark-tallowby";
  std::optional<database::Database> db_;
  skills::SkillsLock skills_lock_;
};

TEST_F(BackupStorageTest, EveryCategoryIsMeasuredFromItsOwnFiles) {
  fill_every_category();
  const fs::path openclaw_link = app_ / "backups" / "openclaw" / "link.json";
  // Computed at run time because the temporary folder's path differs in length between machines
  // and runs.
  const auto link_length = (outside_.path() / "target.json").string().size();
  struct Row {
    std::string id;
    std::uint64_t items;
    std::uint64_t bytes;
  };
  // An item is a direct entry of the category's folder, while bytes are summed through the whole
  // tree. The skills row therefore has one item, "alpha", and 1 + 2 + 4 = 7 bytes, and openclaw
  // has two items: a 9-byte file and a link. The rows must come in this order, since the loop
  // compares them by index.
  const std::vector<Row> expected = {
      {"database", 1, 10},
      {"skills", 1, 7},
      {"codexHistoryUnify", 1, 5},
      {"codexHistoryUnifyRestore", 1, 6},
      {"codexHistoryProviderMigration", 1, 7},
      {"liveFirstWrite", 1, 8},
      {"openclaw", 2, 9 + link_length},
      {"proxyLiveBackup", 1, 11},
      {"envVars", 1, 12},
      {"legacyConfigBackups", 1, 3},
      {"legacyConfigArchive", 1, 13},
      {"legacyDbUpgrade", 1, 14},
      {"legacyToolSearch", 1, 15},
  };
  const auto rows = list_backup_locations_info(*db_);
  // Must stop the test on a mismatch, because the loop below uses the same index for both vectors
  // and would read past the end of the shorter one.
  ASSERT_EQ(rows.size(), expected.size()) << "an empty \"hermes\" folder has no row";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(rows[i].id, expected[i].id);
    EXPECT_EQ(rows[i].item_count, expected[i].items);
    EXPECT_EQ(rows[i].size_bytes, expected[i].bytes);
    EXPECT_EQ(rows[i].deletable, expected[i].id != "database");
  }
  EXPECT_EQ(rows[6].path, (app_ / "backups" / "openclaw").string());
  EXPECT_TRUE(fs::exists(outside_.path() / "target.json"));

  // The newest time in UTC, "+00:00" and only the fraction digits needed, whatever the zone.
  ScopedEnv tz("TZ", "UTC-8");
  ::tzset();
  // In the POSIX form of TZ, "UTC-8" lies eight hours east of Greenwich. A time formatted in the
  // local zone would read 18:00 here instead of 10:00. The half second makes the fraction appear,
  // as ".500".
  const auto at = file_clock::from_sys(sys_days{2026y / 3 / 1} + 10h + 500ms);
  // Each measured file gets a fixed time, because one left alone would keep the moment of the test
  // run. The folder is set a day later than the newest file, so counting it would give 2 March
  // instead of 1 March.
  fs::last_write_time(app_ / "skill-backups" / "alpha" / "notes" / "a.txt", at);
  fs::last_write_time(app_ / "skill-backups" / "alpha" / "SKILL.md", at - 24h);
  fs::last_write_time(app_ / "skill-backups" / "alpha" / ".DS_Store", at - 24h);
  fs::last_write_time(app_ / "skill-backups" / "alpha", at + 24h);  // folders do not count
  auto skills = backup_category_usage(*db_, backup_category_by_id("skills").value());
  ASSERT_TRUE(skills && skills->last_modified);
  EXPECT_EQ(*skills->last_modified, "2026-03-01T10:00:00.500+00:00");
  // The database backup keeps the time at which the test wrote it, so just the zone suffix can be
  // checked.
  const auto db_row = list_backup_locations_info(*db_).front();
  ASSERT_TRUE(db_row.last_modified);
  EXPECT_TRUE(db_row.last_modified->ends_with("+00:00")) << *db_row.last_modified;
}

// The database row is listed even with nothing to measure, with zeros and a null time. The live
// tallowby.db that SetUp created is not counted, as the row covers the backups folder.
TEST_F(BackupStorageTest, AFreshProfileListsOnlyTheDatabaseRowAndFoldersFollowTheOverride) {
  const auto rows = list_backup_locations_info(*db_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::dump_compact(rows[0].to_json()),
            fmt::format(R"({{"id":"database","path":"{}","sizeBytes":0,"itemCount":0,)"
                        R"("lastModified":null,"deletable":false}})",
                        (app_ / "backups").string()));

  // The application folder moves; the program's home folder does not.
  const fs::path moved = home_.path() / "moved";
  // From here on two roots are in play: app_, which stays under the home folder, and the moved
  // folder. A file is placed in each, so a category that looks under the wrong root gives a wrong
  // size or a missing row.
  settings::remember_app_config_dir_override(moved);
  sized(moved / "toolsearch-backups" / "t.json", 3);
  sized(home_.path() / ".quillmark-tallowby" / "backups" / "env-backup-1.json", 4);
  sized(app_ / "toolsearch-backups" / "old.json", 5);  // the old folder is no longer looked at
  // Three categories stay with the home folder and the others follow the override. A new category
  // falls into the last branch, so one that belongs to the home folder must be added to the
  // condition above it.
  for (const auto& c : backup_categories()) {
    if (c.id == "legacyToolSearch") {
      EXPECT_EQ(c.path, moved / "toolsearch-backups");
    } else if (c.id == "envVars" || c.id == "liveFirstWrite" || c.id == "proxyLiveBackup") {
      EXPECT_TRUE(c.path.string().starts_with(app_.string())) << c.id;
    } else {
      EXPECT_TRUE(c.path.string().starts_with(moved.string())) << c.id;
    }
  }
  const auto tool_search = backup_category_usage(*db_, *backup_category_by_id("legacyToolSearch"));
  ASSERT_TRUE(tool_search);
  EXPECT_EQ(tool_search->size_bytes, 3u);
  // The database row stays although the moved folder has no backups. The env backup is found under
  // the old home, and the 3-byte file under the moved one.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"database", "envVars", "legacyToolSearch"}));
}

TEST_F(BackupStorageTest, RefusalsTouchNothing) {
  fill_every_category();
  // Turns success into an empty string, so outcomes of different value types fit one table column.
  // A refusal gives its full displayed text.
  auto text = [](const auto& outcome) {
    return outcome ? std::string() : outcome.error().display();
  };
  // The calls run while this table is being built, before the loop compares anything. Ids are
  // matched by exact case, so "Skills" is unknown although "skills" exists.
  const struct {
    std::string what;
    std::string got;
    std::string want;  // empty: success
  } cases[] = {
      {"unknown id", text(backup_category_by_id("Skills")), "无效输入: 未知的备份类别: Skills"},
      {"unknown id on clear", text(clear_backup_category("nope", skills_lock_)),
       "无效输入: 未知的备份类别: nope"},
      {"not deletable", text(clear_backup_category("database", skills_lock_)),
       "无效输入: 备份类别 database 不支持整体删除"},
      {"existing folder", text(backup_category_dir("legacyToolSearch")), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
  EXPECT_TRUE(fs::exists(app_ / "backups" / "tallowby_backup_20260101.db"));

  // The folder was there a moment ago as part of the fixture, so its removal alone causes the
  // refusal. The message carries the full path.
  fs::remove_all(app_ / "backups" / "live-first-write");
  auto missing = backup_category_dir("liveFirstWrite");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "无效输入: 目录不存在: " + (app_ / "backups" / "live-first-write").string());
  // A filtered category shows its shared folder.
  EXPECT_EQ(backup_category_dir("legacyConfigArchive").value(), app_);
}

TEST_F(BackupStorageTest, ClearingRemovesExactlyTheCategory) {
  fill_every_category();
  const fs::path b = app_ / "backups";
  // The value returned is the number of bytes freed. This category shares its folder with the
  // database backups, so it has to remove single files by name and leave the folder standing.
  EXPECT_EQ(clear_backup_category("legacyConfigBackups", skills_lock_).value(), 3u);
  EXPECT_FALSE(fs::exists(b / "backup_20250101.json"));
  EXPECT_TRUE(fs::exists(b / "tallowby_backup_20260101.db"));
  EXPECT_TRUE(fs::exists(b / "backup_notes.txt"));

  EXPECT_EQ(clear_backup_category("legacyConfigArchive", skills_lock_).value(), 13u);
  EXPECT_FALSE(fs::exists(app_ / "config.json.migrated"));
  EXPECT_TRUE(fs::exists(app_ / "config.json"));
  EXPECT_TRUE(fs::exists(app_ / "tallowby.db"));

  EXPECT_EQ(clear_backup_category("legacyDbUpgrade", skills_lock_).value(), 14u);
  EXPECT_TRUE(fs::exists(app_ / "tallowby.db-backup-x"));
  EXPECT_TRUE(fs::exists(app_ / "tallowby.db"));

  // A whole folder goes, the folder itself too; a link in it goes without its target.
  EXPECT_EQ(clear_backup_category("hermes", skills_lock_).value(), 0u);
  EXPECT_FALSE(fs::exists(b / "hermes"));
  const auto link_length = (outside_.path() / "target.json").string().size();
  EXPECT_EQ(clear_backup_category("openclaw", skills_lock_).value(), 9u + link_length);
  EXPECT_FALSE(fs::exists(b / "openclaw"));
  EXPECT_TRUE(fs::exists(outside_.path() / "target.json"));
  // The top-level ".DS_Store" of 100 bytes goes with the folder but is not reported. The freed
  // figure follows the same measuring rule as the listing, hence 7 and not 107.
  EXPECT_EQ(clear_backup_category("skills", skills_lock_).value(), 7u);
  EXPECT_FALSE(fs::exists(app_ / "skill-backups"));

  // Gone already: nothing to free, no error.
  EXPECT_EQ(clear_backup_category("skills", skills_lock_).value(), 0u);
  // The cleared categories have dropped out of the list, while the untouched ones keep their
  // places.
  EXPECT_EQ(listed_ids(),
            (std::vector<std::string>{"database", "codexHistoryUnify", "codexHistoryUnifyRestore",
                                      "codexHistoryProviderMigration", "liveFirstWrite",
                                      "proxyLiveBackup", "envVars", "legacyToolSearch"}));
}

TEST_F(BackupStorageTest, ARemovalFailureNamesThePathAndTouchesNothingMore) {
  fill_every_category();
  const fs::path b = app_ / "backups";
  {
    // The refusal holds for this block, so the removal fails as it would on a real file system
    // error. The error's text is the bare path.
    core::fs::testing::ScopedWriteRefusalForTest refused(b / "openclaw");
    auto folder = clear_backup_category("openclaw", skills_lock_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::Io);
    EXPECT_EQ(folder.error().text, (b / "openclaw").string());
    EXPECT_TRUE(fs::exists(b / "openclaw" / "openclaw.json"));
  }
  // The category now holds two files, this one and backup_20250101.json. Just the refused file is
  // checked afterwards, so the test does not depend on the order in which the two are visited.
  sized(b / "backup_2.json", 1);
  {
    core::fs::testing::ScopedWriteRefusalForTest refused(b / "backup_2.json");
    auto files = clear_backup_category("legacyConfigBackups", skills_lock_);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().text, (b / "backup_2.json").string());
  }
  EXPECT_TRUE(fs::exists(b / "backup_2.json"));
}

TEST_F(BackupStorageTest, ACodexCategoryWaitsForTheCodexHistoryLock) {
  fill_every_category();
  const fs::path folder = app_ / "backups" / "codex-official-history-unify-v1";
  const auto level_before = log::max_level();
  log::set_max_level(log::Level::Info);
  // Atomic because the log capture sets it on the clearing thread while this thread polls it.
  std::atomic<bool> waiting = false;
  log::set_capture([&](log::Level, std::string_view, std::string_view message) {
    if (message.find("waits for the Codex history work") != std::string_view::npos) {
      waiting = true;
    }
  });
  // The clear needs a thread of its own, since this one holds the lock that it waits for.
  std::unique_lock held(tools::codex::history::codex_history_mutex());
  auto cleared = std::async(std::launch::async, [this] {
    return clear_backup_category("codexHistoryUnify", skills_lock_);
  });
  // Seeing the message proves that the clear has reached the lock. Without this wait, the file
  // below might still exist merely because the other thread had not started.
  ASSERT_TRUE(tallowby::testing::eventually([&] { return waiting.load(); }));
  EXPECT_TRUE(fs::exists(folder / "s.jsonl"));
  // What a migration still writes while it holds the lock is measured and removed as well.
  sized(folder / "late.jsonl", 20);
  // Must come before get(), which would otherwise wait forever for a thread blocked on this lock.
  held.unlock();
  auto freed = cleared.get();
  // The capture refers to a local variable, so it is removed before the test returns, and after
  // the clearing thread has finished.
  log::set_capture({});
  log::set_max_level(level_before);
  ASSERT_TRUE(freed) << freed.error().display();
  // 5 bytes from the fixture plus the 20 written late. Measuring before taking the lock would have
  // given 5.
  EXPECT_EQ(*freed, 25u);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace tallowby::services::sync
