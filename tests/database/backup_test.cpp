// Backups: writing (names, modes, retention), listing, renaming, deleting, restoring, and the
// periodic maintenance of the backups folder.

#include "database/backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "database/backup_support.hpp"
#include "database/damaged_file.hpp"
#include "database/database.hpp"
#include "database/maintenance.hpp"
#include "database/schema.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallowby::testing::ScopedEnv;
using tallowby::testing::TempDir;

// Puts the backup members into the in-memory settings (nothing is saved); the next test loads
// afresh.
struct SettingsOverride {
  explicit SettingsOverride(BackupSettings s) {
    auto g = settings::write_settings();
    g->backup_interval_hours = s.interval_hours;
    g->backup_retain_count = s.retain_count;
    g->backup_max_total_mb = s.max_total_mb;
  }
  ~SettingsOverride() { settings::testing::reset_settings_cell(); }
};

void write_file(const fs::path& p, std::size_t size = 16) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, 'x');
}

void set_age(const fs::path& p, std::chrono::seconds age) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::testing::reset_settings_cell();
    auto opened = Database::init({.file = home_.path() / "data" / "tallowby.db"});
    ASSERT_TRUE(opened) << opened.error().display();
    handle_ = std::move(*opened);
  }
  void TearDown() override { settings::testing::reset_settings_cell(); }

  const Database& db() const { return *handle_; }
  fs::path backups() const { return home_.path() / "data" / "backups"; }

  void put_setting(std::string_view key, std::string_view value) {
    auto g = db().lock_conn();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                              {key, value}));
  }
  std::optional<std::string> setting(std::string_view key) {
    auto g = db().lock_conn();
    auto v = (*g)->query_opt_text("SELECT value FROM settings WHERE key = ?1", {key});
    return v ? *v : std::nullopt;
  }

  TempDir home_;
  ScopedEnv env_{"TALLOWBY_TEST_HOME", home_.path().string()};
  std::optional<Database> handle_;
};

TEST_F(BackupTest, BackupAndRestoreRoundTrip) {
  put_setting("k", "before");
  auto made = create_backup(db());
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(made->has_value());
  const fs::path backup = **made;
  EXPECT_TRUE(std::regex_match(backup.filename().string(),
                               std::regex(R"(db_backup_\d{8}_\d{6}(_\d+)?\.db)")));
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_EQ(mode_of(backups()), 0700u);

  put_setting("k", "after");
  put_setting("extra", "x");
  db().set_cached_request_log_count(42);
  const auto gen_before = db().caches().settings.generation();
  const auto providers_gen_before = db().caches().providers.generation();

  auto restored = restore_backup(db(), backup.filename().string());
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(setting("k"), "before");
  EXPECT_EQ(setting("extra"), std::nullopt);
  EXPECT_EQ(db().cached_request_log_count(), std::nullopt);
  EXPECT_GT(db().caches().settings.generation(), gen_before);
  EXPECT_GT(db().caches().providers.generation(), providers_gen_before);

  // The safety backup holds the data as it was just before, and the restored file is kept.
  const std::string safety = restored->safety_backup;
  ASSERT_FALSE(safety.empty());
  EXPECT_TRUE(restored->set_aside.empty());
  EXPECT_NE(safety, backup.filename().string());
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(backups() / safety));
  auto again = restore_backup(db(), safety);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(setting("k"), "after");
  EXPECT_EQ(setting("extra"), "x");

  // The connection keeps working normally after the content was replaced.
  put_setting("later", "1");
  EXPECT_EQ(setting("later"), "1");
}

TEST_F(BackupTest, BackupsTakenInTheSameSecondGetCounterSuffixes) {
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto made = create_backup(db());
    ASSERT_TRUE(made && made->has_value());
    names.push_back((*made)->filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  for (std::size_t i = 1; i < names.size(); ++i) {
    const std::string base = names[0].substr(0, names[0].size() - 3);
    if (names[i].starts_with(base)) {
      EXPECT_TRUE(std::regex_match(names[i], std::regex(base + R"(_\d+\.db)"))) << names[i];
    }
  }
  // No temporary file is left behind.
  for (const std::string& n : names_in(backups())) {
    EXPECT_FALSE(n.starts_with(".tallowby-backup-")) << n;
  }
}

TEST_F(BackupTest, NewBackupStaysUnderRetentionEvenWhenItsTimeIsOldest) {
  SettingsOverride s({.retain_count = 3});
  fs::create_directories(backups());
  for (int i = 1; i <= 5; ++i) {
    write_file(backups() / ("old" + std::to_string(i) + ".db"));
    // Files dated in the future: the new backup is the oldest by time.
    fs::last_write_time(backups() / ("old" + std::to_string(i) + ".db"),
                        fs::file_time_type::clock::now() + std::chrono::hours(i));
  }
  auto made = create_backup(db());
  ASSERT_TRUE(made && made->has_value());
  const auto left = names_in(backups());
  EXPECT_EQ(left.size(), 3u);
  EXPECT_TRUE(fs::exists(**made));
  EXPECT_TRUE(fs::exists(backups() / "old5.db"));
  EXPECT_TRUE(fs::exists(backups() / "old4.db"));
}

TEST(BackupRetention, DeletesOldestWithinLimits) {
  struct Case {
    const char* name;
    BackupSettings settings;
    std::vector<std::size_t> sizes;  // file i is i hours old from the end: last is newest
    std::vector<int> protected_indexes;
    std::vector<int> expected_kept;
  };
  const std::size_t mib = 1048576;
  const Case cases[] = {
      {"count limit", {.retain_count = 3}, {16, 16, 16, 16, 16}, {}, {2, 3, 4}},
      {"zero count counts as one", {.retain_count = 0}, {16, 16}, {}, {1}},
      {"protected oldest survives", {.retain_count = 3}, {16, 16, 16, 16, 16}, {0}, {0, 3, 4}},
      {"size limit", {.max_total_mb = 1}, {mib / 2 + 1, mib / 2 + 1, mib / 2 + 1}, {}, {2}},
      {"size zero means no limit", {.max_total_mb = 0}, {mib, mib, mib}, {}, {0, 1, 2}},
      {"newest stays even over the size limit", {.max_total_mb = 1}, {2 * mib}, {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SettingsOverride s(c.settings);
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      files.push_back(dir.path() / ("b" + std::to_string(i) + ".db"));
      write_file(files.back(), c.sizes[i]);
      write_file(files.back().string() + "-wal");
      set_age(files.back(), std::chrono::hours(10 - static_cast<int>(i)));
    }
    // Not backups: other extensions, upper-case extension.
    write_file(dir.path() / "notes.txt");
    write_file(dir.path() / "upper.DB");
    set_age(dir.path() / "upper.DB", 1000h);
    std::vector<fs::path> protect;
    for (int i : c.protected_indexes) {
      protect.push_back(files[i]);
    }
    apply_backup_retention(dir.path(), protect);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const bool kept = std::find(c.expected_kept.begin(), c.expected_kept.end(),
                                  static_cast<int>(i)) != c.expected_kept.end();
      EXPECT_EQ(fs::exists(files[i]), kept) << files[i];
      EXPECT_EQ(fs::exists(files[i].string() + "-wal"), kept) << "side file of " << files[i];
    }
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "upper.DB"));
  }
}

TEST(BackupRetention, OrderIsOldestFirstUntimedFirstStable) {
  const auto t = [](int s) { return fs::file_time_type(std::chrono::seconds(s)); };
  std::vector<BackupFileInfo> files = {
      {"c", t(3), 0}, {"a", t(1), 0}, {"x", std::nullopt, 0}, {"b1", t(2), 0}, {"b2", t(2), 0}};
  sort_for_retention(files);
  std::vector<std::string> order;
  for (const auto& f : files) {
    order.push_back(f.path.string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"x", "a", "b1", "b2", "c"}));
}

TEST(BackupNames, ValidateBackupFileName) {
  for (std::string_view ok : {"db_backup_20260101_000000.db", "my backup.db", "a.db"}) {
    EXPECT_TRUE(validate_backup_file_name(ok)) << ok;
  }
  const std::string_view bads[] = {
      ".db",   "../x.db", "a/b.db",  "a\\b.db", "c:x.db",
      "x.txt", "",        "x..y.db", "x.DB",    std::string_view("a\0b.db", 6)};
  for (std::string_view bad : bads) {
    auto st = validate_backup_file_name(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(st.error().text, "Invalid backup filename");
  }
}

TEST_F(BackupTest, RenameAndDelete) {
  fs::create_directories(backups());
  write_file(backups() / "one.db");
  write_file(backups() / "taken.db");

  struct Case {
    std::string_view new_name;
    std::string expected;  // new file name, or the error text
    bool ok;
  };
  std::string hundred_one_bytes;
  for (int i = 0; i < 33; ++i) {
    hundred_one_bytes += "名";  // 3 bytes each: 99 bytes in 33 characters
  }
  hundred_one_bytes += "ab";  // 101 bytes, 35 characters
  std::string cjk33;
  for (int i = 0; i < 33; ++i) {
    cjk33 += "备";
  }
  const std::string cjk34 = cjk33 + "备";  // 102 bytes
  const std::string cjk33_db = cjk33 + ".db";
  const Case cases[] = {
      {"  spaced.db  ", "spaced.db", true},
      {"plain", "plain.db", true},
      {"   ", "New name cannot be empty", false},
      {".db", "New name cannot be empty", false},
      {hundred_one_bytes, "Name too long (max 100 characters)", false},
      {cjk34, "Name too long (max 100 characters)", false},
      {cjk33_db, cjk33_db, true},
      {"a..b", "Invalid characters in new name", false},
      {"a\\b", "Invalid characters in new name", false},
      {"a/b", "Invalid characters in new name", false},
      {"a:b", "Invalid characters in new name", false},
      {"taken", "A backup named 'taken.db' already exists", false},
  };
  std::string current = "one.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.new_name));
    auto r = rename_db_backup(db(), current, c.new_name);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.expected);
      EXPECT_TRUE(fs::exists(backups() / *r));
      EXPECT_FALSE(fs::exists(backups() / current));
      current = *r;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().text, c.expected);
    }
  }
  auto missing = rename_db_backup(db(), "nope.db", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Backup file not found: nope.db");

  write_file(backups() / (current + "-wal"));
  ASSERT_TRUE(delete_db_backup(db(), current));
  EXPECT_FALSE(fs::exists(backups() / current));
  EXPECT_FALSE(fs::exists(backups() / (current + "-wal")));
  auto gone = delete_db_backup(db(), current);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "Backup file not found: " + current);
  EXPECT_FALSE(delete_db_backup(db(), "../tallowby.db"));
  EXPECT_TRUE(fs::exists(home_.path() / "data" / "tallowby.db"));
}

TEST_F(BackupTest, ListIsNewestFirstWithUtcTimes) {
  EXPECT_TRUE(list_db_backups(db())->empty());  // no folder yet
  fs::create_directories(backups());
  using namespace std::chrono;
  const auto at = [](sys_time<nanoseconds> t) { return file_clock::from_sys(t); };
  const auto base = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  write_file(backups() / "older.db", 10);
  fs::last_write_time(backups() / "older.db", at(base));
  write_file(backups() / "newer.db", 20);
  fs::last_write_time(backups() / "newer.db", at(base + 24h + 123ms));
  write_file(backups() / "ignored.txt");

  auto list = list_db_backups(db());
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(
      json::dump_compact((*list)[0].to_json()),
      R"({"filename":"newer.db","sizeBytes":20,"createdAt":"2026-01-03T03:04:05.123+00:00"})");
  EXPECT_EQ((*list)[1].created_at, "2026-01-02T03:04:05+00:00");
}

TEST_F(BackupTest, RefusedRestoreChangesNothing) {
  fs::create_directories(backups());
  {
    // A backup without the skills table.
    auto conn = Connection::open(backups() / "no_skills.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(create_tables(*conn));
    ASSERT_TRUE(conn->execute_batch("DROP TABLE skills;"));
  }
  {
    // A backup whose pages are damaged.
    auto conn = Connection::open(backups() / "damaged.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE t(a TEXT); CREATE INDEX t_a ON t(a);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT printf('%0100d', i) FROM n;"));
  }
  {
    std::fstream f(backups() / "damaged.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 3 + 200);
    f << std::string(3000, '\x7f');
  }
  put_setting("k", "live");
  const auto before = names_in(backups());

  struct Case {
    const char* file;
    const char* expected;  // key, or a fragment of the text
  };
  for (const Case& c : {Case{"no_skills.db", "backup.sql.invalid_schema"},
                        Case{"damaged.db", "backup.db.integrity_failed"},
                        Case{"absent.db", "Backup file not found"}}) {
    SCOPED_TRACE(c.file);
    auto r = restore_backup(db(), c.file);
    ASSERT_FALSE(r);
    const std::string shown = r.error().key + r.error().display();
    EXPECT_NE(shown.find(c.expected), std::string::npos) << shown;
    if (std::string_view(c.file) == "no_skills.db") {
      EXPECT_NE(r.error().en.find("skills"), std::string::npos);
    }
    EXPECT_EQ(setting("k"), "live");
    EXPECT_EQ(names_in(backups()), before);  // no safety backup was written
  }
}

TEST_F(BackupTest, RestoresABackupWithAnotherPageSize) {
  fs::create_directories(backups());
  {
    auto conn = Connection::open(backups() / "big_pages.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("PRAGMA page_size = 8192; VACUUM;"));
    ASSERT_TRUE(create_tables(*conn));
    ASSERT_TRUE(conn->execute("INSERT INTO settings (key, value) VALUES ('k', 'from big pages')"));
  }
  auto r = restore_backup(db(), "big_pages.db");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(setting("k"), "from big pages");
  auto g = db().lock_conn();
  EXPECT_EQ((*g)->query_i64("PRAGMA user_version").value_or(-1), kSchemaVersion);
}

// A damaged live file cannot be backed up and, once a statement found the damage, its
// connection refuses every write; the user must still be able to restore at once. The restore
// keeps the damaged file beside the database, restores into a fresh connection and leaves the
// handle with that one, whether the damage was found before the restore or only by it.
TEST_F(BackupTest, RestoreReplacesADamagedLiveDatabase) {
  struct Case {
    const char* name;
    bool header;         // the file's first bytes overwritten, else the settings root page
    bool found_by_read;  // a statement hit the damage before the restore
  };
  const Case cases[] = {
      {"root page, found by a read", false, true},
      {"root page, not found yet", false, false},
      {"header, found by a read", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "tallowby.db";
    auto opened = Database::init({.file = file});
    ASSERT_TRUE(opened) << opened.error().display();
    std::optional<Database> live = std::move(*opened);
    auto put = [&](std::string_view value) {
      auto g = live->lock_conn();
      ASSERT_TRUE(g);
      ASSERT_TRUE(
          (*g)->execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('k', ?1)", {value}));
    };
    put("backed up");
    auto made = create_backup(*live);
    ASSERT_TRUE(made && made->has_value());
    const std::string backup_name = (**made).filename().string();
    put("lost with the damage");
    {
      // Every page in the main file, so that the damage below is what the connection reads.
      auto paused = live->pause_checkpoints();
      auto g = live->lock_conn();
      ASSERT_TRUE((*g)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    std::string damaged;
    if (c.header) {
      damaged = testing::file_bytes(file);
      damaged.replace(0, 100, std::string(100, 'x'));
      std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
      f.write(damaged.data(), 100);
    } else {
      damaged = testing::damage_root_page(file, "settings");
    }
    {
      auto g = live->lock_conn();
      (*g)->release_cache();
      if (c.found_by_read) {
        EXPECT_FALSE((*g)->query_opt_text("SELECT value FROM settings WHERE key = 'k'"));
        ASSERT_TRUE((*g)->damaged());
      }
    }

    auto restored = restore_backup(*live, backup_name);
    ASSERT_TRUE(restored) << restored.error().display();
    // No safety backup: the damaged data cannot be restored, so it is not listed as a backup.
    EXPECT_EQ(restored->safety_backup, "");
    std::vector<std::string> backups;
    for (const std::string& n : names_in(dir.path() / "backups")) {
      if (is_db_file(n)) {
        backups.push_back(n);
      }
    }
    EXPECT_EQ(backups, std::vector<std::string>{backup_name});
    std::vector<std::string> kept;
    for (const std::string& n : names_in(dir.path())) {
      if (n.starts_with("tallowby.db.corrupt-") && !n.ends_with("-wal")) {
        kept.push_back(n);
      }
    }
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(names_in(dir.path()));
    // The outcome names the file that was set aside.
    EXPECT_EQ(restored->set_aside, dir.path() / kept[0]);
    EXPECT_EQ(testing::file_bytes(dir.path() / kept[0]), damaged);
    EXPECT_EQ(mode_of(dir.path() / kept[0]), 0600u);  // it holds the providers' keys

    // The handle works again, reads and writes, with the backup's content.
    {
      auto g = live->lock_conn();
      ASSERT_TRUE(g);
      EXPECT_FALSE((*g)->damaged());
      EXPECT_EQ((*g)->query_opt_text("SELECT value FROM settings WHERE key = 'k'").value_or(""),
                "backed up");
      EXPECT_EQ((*g)->query_i64("PRAGMA user_version").value_or(-1), kSchemaVersion);
    }
    put("written after the restore");
    // And the file itself is sound: the next start opens it.
    live.reset();
    auto reopened = Database::init({.file = file});
    ASSERT_TRUE(reopened) << reopened.error().display();
    auto g = reopened->lock_conn();
    EXPECT_EQ((*g)->query_opt_text("SELECT value FROM settings WHERE key = 'k'").value_or(""),
              "written after the restore");
  }
}

TEST(BackupIntegrity, QuickCheckMustSayOk) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(check_db_integrity(*conn));
}

class MaintenanceTest : public BackupTest {
 protected:
  std::vector<std::string> db_files() {
    std::vector<std::string> out;
    for (const std::string& n : names_in(backups())) {
      if (n.ends_with(".db")) {
        out.push_back(n);
      }
    }
    return out;
  }
};

TEST_F(MaintenanceTest, AutomaticBackupFollowsTheInterval) {
  {
    SettingsOverride off({.interval_hours = 0});
    ASSERT_TRUE(periodic_db_maintenance(db()));
    EXPECT_FALSE(fs::exists(backups()));
  }
  ASSERT_TRUE(periodic_db_maintenance(db()));  // no folder yet: first backup
  ASSERT_EQ(db_files().size(), 1u);
  const fs::path first = backups() / db_files()[0];

  set_age(first, 23h);
  ASSERT_TRUE(periodic_db_maintenance(db()));
  EXPECT_EQ(db_files().size(), 1u);

  set_age(first, 24h + 1s);
  ASSERT_TRUE(periodic_db_maintenance(db()));
  EXPECT_EQ(db_files().size(), 2u);
}

TEST_F(MaintenanceTest, RemovesOldOrphanedTempFilesAndRunsSteps) {
  fs::create_directories(backups());
  write_file(backups() / "keep.db");  // fresh backup: no automatic one
  const fs::path young = backups() / ".tallowby-backup-AAAAAA.tmp";
  const fs::path old = backups() / ".tallowby-backup-BBBBBB.tmp";
  const fs::path old_wal = backups() / ".tallowby-backup-BBBBBB.tmp-wal";
  const fs::path unrelated = backups() / "other.tmp";
  for (const auto& p : {young, old, old_wal, unrelated}) {
    write_file(p);
    set_age(p, 25h);
  }
  set_age(young, 2h);

  int cleanups = 0;
  MaintenanceSteps steps;
  steps.cleanup_stream_check_logs = [&](const Database&,
                                        std::int64_t days) -> Result<std::int64_t> {
    EXPECT_EQ(days, 7);
    ++cleanups;
    return fail(AppError::database("boom"));  // logged only
  };
  steps.rollup_and_prune = [&](const Database&, std::int64_t days) -> Result<std::int64_t> {
    EXPECT_EQ(days, 30);
    ++cleanups;
    return 0;
  };
  ASSERT_TRUE(periodic_db_maintenance(db(), steps));
  EXPECT_EQ(cleanups, 2);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(old_wal));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(db_files(), std::vector<std::string>{"keep.db"});
}

}  // namespace
}  // namespace tallowby::database
