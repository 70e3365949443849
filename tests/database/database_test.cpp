// The database handle: connection lock take-over after a failed holder, the start-up open, the
// connection hooks and their cache invalidation, and the small shared utilities.

#include "database/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/scoped_temp_home.hpp"
#include "database/auto_vacuum.hpp"
#include "database/damaged_file.hpp"
#include "database/schema.hpp"
#include "database/utilities.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::database {
namespace {

using ::tallowby::testing::TempDir;

// Collects every log record for the scope of a test.
class LogCapture {
 public:
  // Holds its own strings because the capture callback receives views.
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  // The callback captures this, so the object has to stay where it is for as long as the capture
  // is installed.
  LogCapture() {
    log::set_capture([this](log::Level level, std::string_view target, std::string_view msg) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, std::string(target), std::string(msg)});
    });
  }
  // An empty function takes the callback out before lines_ and mu_ are destroyed.
  ~LogCapture() { log::set_capture({}); }
  // Returns a copy taken under the lock, so the helpers below can walk the records while further
  // ones arrive.
  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Compares the whole message; use any_starting_with for messages that end in variable details.
  int count(std::string_view message) const {
    int n = 0;
    for (const auto& l : lines()) {
      n += l.message == message ? 1 : 0;
    }
    return n;
  }
  bool any_starting_with(std::string_view prefix) const {
    for (const auto& l : lines()) {
      if (l.message.starts_with(prefix)) {
        return true;
      }
    }
    return false;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Says that the database lock was poisoned by a failed holder and is used again after clean-up.
// count() compares it in full, so it must match the logged text byte for byte.
constexpr std::string_view kPoisonWarning = "数据库锁因持锁任务 panic 而中毒，已清理后继续使用";

// Takes the connection lock itself, so callers let go of their own guard first. A failed query is
// reported and gives -1, which no row count equals.
std::int64_t count_rows(const Database& db, const std::string& sql) {
  auto guard = db.lock_conn();
  EXPECT_TRUE(guard.has_value());
  auto n = (*guard)->query_i64(sql);
  EXPECT_TRUE(n.has_value()) << n.error().display();
  return n.value_or(-1);
}

// Runs `body` while holding the connection and throws out of it, as a failing task would.
template <class F>
void fail_while_holding(const Database& db, F&& body) {
  // The guard lives inside the try block, so unwinding destroys it while the exception is in
  // flight. That is what marks the lock as poisoned; catching the exception within the guard's
  // scope would look like a normal return. An ASSERT that fails in body leaves only body, and the
  // throw still follows.
  try {
    auto guard = db.lock_conn();
    ASSERT_TRUE(guard.has_value());
    body(**guard);
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
}

// ---- connection lock take-over ---------------------------------------------------------------

TEST(ConnectionLock, RecoveryRollsBackAnOpenTransactionAndWarnsOnce) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  LogCapture logs;
  // Leaves an uncommitted insert behind, so the next lock has something to roll back.
  fail_while_holding(*db, [](Connection& conn) {
    ASSERT_TRUE(conn.execute_batch("BEGIN DEFERRED; INSERT INTO settings (key, value) "
                                   "VALUES ('k', 'v');")
                    .has_value());
  });

  {
    auto guard = db->lock_conn();
    ASSERT_TRUE(guard.has_value()) << guard.error().display();
    EXPECT_TRUE((*guard)->is_autocommit());
    // The row was visible on this connection inside the transaction, so a count of 0 shows that it
    // was rolled back and not committed.
    EXPECT_EQ((*guard)->query_i64("SELECT COUNT(*) FROM settings WHERE key = 'k'").value(), 0);
  }
  EXPECT_EQ(logs.count(kPoisonWarning), 1);

  // The mark is cleared: a later lock logs nothing more.
  ASSERT_TRUE(db->lock_conn().has_value());
  EXPECT_EQ(logs.count(kPoisonWarning), 1);
}

TEST(ConnectionLock, RecoveryOutsideATransactionKeepsCommittedWork) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  LogCapture logs;
  // With no BEGIN the insert commits on its own, before the exception is thrown.
  fail_while_holding(*db, [](Connection& conn) {
    ASSERT_TRUE(conn.execute("INSERT INTO settings (key, value) VALUES ('k', 'v')").has_value());
  });
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM settings WHERE key = 'k'"), 1);
  EXPECT_EQ(logs.count(kPoisonWarning), 1);
  // With no transaction open there is nothing to roll back, so the message about a failed rollback
  // must not appear even though the lock was poisoned.
  EXPECT_FALSE(logs.any_starting_with("数据库锁中毒后回滚未完成的事务失败"));
}

// Counterpart of the tests above: using a transaction does not poison the lock, only leaving the
// scope through an exception does.
TEST(ConnectionLock, AHolderThatReturnsNormallyDoesNotPoison) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  LogCapture logs;
  {
    auto guard = db->lock_conn();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE((*guard)->execute_batch("BEGIN DEFERRED;").has_value());
    ASSERT_TRUE((*guard)->execute_batch("COMMIT;").has_value());
  }
  ASSERT_TRUE(db->lock_conn().has_value());
  EXPECT_EQ(logs.count(kPoisonWarning), 0);
}

TEST(ConnectionLock, StaysRefusedWhileTheTransactionCannotBeEnded) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  LogCapture logs;
  // Keeps the connection reachable while lock_conn refuses it, so that the authorizer can be
  // lifted later. The pointer stays valid because db outlives its use.
  Connection* conn_ptr = nullptr;
  // SQLite's action code for BEGIN, COMMIT and ROLLBACK. The authorizer is asked when a statement
  // is prepared, so the BEGIN that ran before it was installed is not affected.
  constexpr int kActionTransaction = 22;
  fail_while_holding(*db, [&](Connection& conn) {
    conn_ptr = &conn;
    ASSERT_TRUE(conn.execute_batch("BEGIN DEFERRED; INSERT INTO settings (key, value) "
                                   "VALUES ('k', 'v');")
                    .has_value());
    // Make every ROLLBACK fail, so the transaction outlives the recovery attempt.
    conn.set_authorizer([](int action, const char*, const char*, const char*, const char*) {
      return action == kActionTransaction ? kAuthDeny : kAuthOk;
    });
  });

  // Two attempts, because a refused lock must leave the mark in place. If the first attempt
  // cleared it, the second would hand out a connection still inside the failed task's transaction.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = db->lock_conn();
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error().kind, ErrorKind::Database);
    EXPECT_EQ(guard.error().text,
              "Mutex lock failed: connection is still in a transaction after poisoning");
  }
  // The prefix says that rolling back the unfinished transaction failed; the reason follows it.
  EXPECT_TRUE(logs.any_starting_with("数据库锁中毒后回滚未完成的事务失败: "));
  // The take-over warning claims that the clean-up is done, so it may appear only after a
  // successful recovery.
  EXPECT_EQ(logs.count(kPoisonWarning), 0);

  // Once the transaction can be ended, the next caller recovers.
  conn_ptr->set_authorizer({});
  auto guard = db->lock_conn();
  ASSERT_TRUE(guard.has_value());
  // The insert from the failed task is gone although recovery came two refusals later.
  EXPECT_EQ((*guard)->query_i64("SELECT COUNT(*) FROM settings WHERE key = 'k'").value(), 0);
  EXPECT_EQ(logs.count(kPoisonWarning), 1);
}

// ---- start-up open ----------------------------------------------------------------------------

TEST(DatabaseInit, FirstStartCreatesAnIncrementalCurrentFileWithoutBackup) {
  TempDir dir;
  // Neither parent directory exists yet, so init has to create the whole path.
  const auto file = dir.path() / "nested" / "app" / "tallowby.db";
  LogCapture logs;
  auto db = Database::init({.file = file});
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(db->file_path(), file);
  // The file holds keys: private to the user, and so are its write-ahead files.
  namespace fs = std::filesystem;
  // The empty suffix stands for the database file itself. A side file that is absent is skipped,
  // since SQLite decides when -wal and -shm exist.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = file;
    p += suffix;
    if (fs::exists(p)) {
      // Masked with all permission bits and compared for equality, so any group, other or execute
      // bit fails the test.
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << p;
    }
  }

  auto guard = db->lock_conn();
  ASSERT_TRUE(guard.has_value());
  // SQLite reports auto_vacuum as 0 for none, 1 for full and 2 for incremental.
  EXPECT_EQ(read_auto_vacuum_mode(**guard).value(), 2);
  EXPECT_EQ(user_version(**guard).value(), kSchemaVersion);
  EXPECT_EQ((*guard)->query_opt_text("PRAGMA journal_mode").value(), "wal");
  // Foreign keys and the busy timeout are settings of the connection, not of the file, so they
  // have to be applied on each open.
  EXPECT_EQ((*guard)->query_i64("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ((*guard)->query_i64("PRAGMA busy_timeout").value(), 5000);
  EXPECT_GT((*guard)->query_i64("SELECT COUNT(*) FROM model_pricing").value(), 0);

  // A missing backup directory and an empty one both pass; what counts is that no backup was
  // written.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path() / "backups") &&
               !std::filesystem::is_empty(file.parent_path() / "backups"));
  EXPECT_FALSE(logs.any_starting_with("Creating pre-migration database backup"));
  // A new file gets its vacuum mode before it has tables, so neither conversion message may
  // appear.
  EXPECT_FALSE(logs.any_starting_with("Incremental auto-vacuum"));
  EXPECT_FALSE(logs.any_starting_with("Detected auto_vacuum"));
}

TEST(DatabaseInit, ReopeningACurrentFileTakesNoBackup) {
  TempDir dir;
  const auto file = dir.path() / "tallowby.db";
  // The temporary handle is destroyed at the end of the statement, so the second init really opens
  // the file again.
  ASSERT_TRUE(Database::init({.file = file}).has_value());
  // A file an older release left readable by others is narrowed on the next open.
  std::filesystem::permissions(
      file, std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::add);
  LogCapture logs;
  auto db = Database::init({.file = file});
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_FALSE(logs.any_starting_with("Creating pre-migration database backup"));
  // This prefix begins the message that a migration from an older version is running.
  EXPECT_FALSE(logs.any_starting_with("迁移数据库从"));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The backup before a migration must hold the file as the older release left it, so it is
// taken before the table creation adds anything.
TEST(DatabaseInit, PreMigrationBackupPrecedesTableCreation) {
  TempDir dir;
  const auto file = dir.path() / "tallowby.db";
  {
    auto db = Database::init({.file = file});
    ASSERT_TRUE(db.has_value());
    auto guard = db->lock_conn();
    ASSERT_TRUE(guard.has_value());
    // Dropping a table and lowering the version imitates a file from version 30. The enclosing
    // scope closes this handle before the file is opened again.
    ASSERT_TRUE((*guard)->execute_batch("DROP TABLE prompts;").has_value());
    ASSERT_TRUE(set_user_version(**guard, 30).has_value());
  }
  LogCapture logs;
  auto db = Database::init({.file = file});
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // The log gives both versions, so this literal has to change together with kSchemaVersion.
  EXPECT_EQ(logs.count("Creating pre-migration database backup (v30 → v31)"), 1);
  EXPECT_EQ(count_rows(*db, "PRAGMA user_version"), kSchemaVersion);
  // Opening the file brings the dropped table back, which is what makes its absence from the
  // backup meaningful.
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'prompts'"), 1);

  std::vector<std::filesystem::path> backups;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "backups")) {
    // Anything in the directory without the .db extension is not counted as a backup.
    if (e.path().extension() == ".db") {
      backups.push_back(e.path());
    }
  }
  ASSERT_EQ(backups.size(), 1u);
  // Read-only, so that looking at the backup cannot alter it.
  auto copy = Connection::open(backups[0], {.read_only = true});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->query_i64("PRAGMA user_version").value(), 30);
  // Had the tables been created before the backup, the copy would already contain prompts.
  EXPECT_EQ(copy->query_i64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'prompts'").value(),
            0);
}

TEST(DatabaseInit, NewerFileIsReportedAndRefused) {
  TempDir dir;
  const auto file = dir.path() / "tallowby.db";
  {
    // A bare connection sets the version without the start-up steps, which leaves a file with
    // nothing but a version above the supported one.
    auto conn = Connection::open(file);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch("PRAGMA user_version = 35;").has_value());
  }
  // The check reports a version only when it is newer than this build supports, so 35 comes back
  // here while a current file gives nullopt.
  auto version = db_file_user_version(file);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, std::optional<std::int32_t>(35));

  auto db = Database::init({.file = file});
  ASSERT_FALSE(db.has_value());
  // The message says that the database version is too new and includes the number found.
  EXPECT_NE(db.error().text.find("数据库版本过新（35）"), std::string::npos) << db.error().text;
}

TEST(DatabaseInit, VersionPreCheckNeverCreatesAFileAndIgnoresOlderOnes) {
  TempDir dir;
  const auto missing = dir.path() / "none" / "tallowby.db";
  auto version = db_file_user_version(missing);
  ASSERT_TRUE(version.has_value());
  // Two layers: the outer result says that the check itself worked, the inner optional is empty
  // because there is no newer version to report.
  EXPECT_FALSE(version->has_value());
  EXPECT_FALSE(std::filesystem::exists(missing));

  const auto current = dir.path() / "tallowby.db";
  ASSERT_TRUE(Database::init({.file = current}).has_value());
  EXPECT_FALSE(db_file_user_version(current).value().has_value());
}

TEST(DatabaseInit, ModelPricingFileSyncRunsAndItsFailureIsOnlyLogged) {
  TempDir dir;
  int calls = 0;
  DatabaseHooks hooks;
  // The hook's error ends up in the log and init still succeeds, so a missing pricing file does
  // not keep the program from starting.
  hooks.sync_model_pricing_file = [&](const Database&) -> Status {
    ++calls;
    return fail(AppError::message("no file"));
  };
  LogCapture logs;
  auto db = Database::init({.file = dir.path() / "tallowby.db", .hooks = hooks});
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logs.any_starting_with("Failed to sync local model pricing file: "));
}

TEST(DatabaseInit, AutoVacuumConversionRebuildsAFileWithTables) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn.has_value());
  // The connection starts without user tables, the case in which a vacuum mode could be set
  // without a rebuild.
  EXPECT_FALSE(has_user_tables(*conn).value());
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);").has_value());
  EXPECT_TRUE(has_user_tables(*conn).value());
  EXPECT_EQ(read_auto_vacuum_mode(*conn).value(), 0);
  // Once a file has tables, switching from none to incremental takes effect only through a VACUUM.
  // True means that the conversion was carried out.
  EXPECT_TRUE(apply_incremental_auto_vacuum(*conn).value());
  EXPECT_EQ(read_auto_vacuum_mode(*conn).value(), 2);
  // Foreign key enforcement must still be on after the rebuild.
  EXPECT_EQ(conn->query_i64("PRAGMA foreign_keys").value(), 1);
  // The mode is already incremental, so a second call has nothing to do and returns false.
  EXPECT_FALSE(apply_incremental_auto_vacuum(*conn).value());
}

// A damaged file is refused before anything writes to it, whichever table lost its root page;
// the integrity check names the damage in SQLite's own words.
TEST(DatabaseInit, DamagedFileIsRefusedAndLeftUntouched) {
  struct Case {
    const char* table;  // whose root page is overwritten; nullptr: the whole header
    std::string_view expected;
  };
  const Case cases[] = {
      {"settings", "database disk image is malformed"},
      {"providers", "database disk image is malformed"},
      {nullptr, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table ? c.table : "header");
    TempDir dir;
    const auto file = dir.path() / "tallowby.db";
    // Builds a sound file first and closes it at once, so the damage below is the only thing wrong
    // with it.
    ASSERT_TRUE(Database::init({.file = file}).has_value());
    std::string before;
    if (c.table != nullptr) {
      // The returned bytes are those of the file after the damage, the state it must still have
      // when init has refused it.
      before = ::tallowby::testing::damage_root_page(file, c.table);
    } else {
      before = ::tallowby::testing::file_bytes(file);
      // The SQLite header is the first 100 bytes and begins with the magic string. Without that
      // string SQLite does not take the file for a database at all, hence the different message.
      before.replace(0, 100, std::string(100, 'x'));
      // The temporary stream flushes and closes at the end of the statement, before init reads the
      // file.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
    }

    auto db = Database::init({.file = file});
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().display().find(c.expected), std::string::npos) << db.error().display();
    // Compares every byte, so even a changed header counter or a write-ahead checkpoint would
    // show.
    EXPECT_EQ(::tallowby::testing::file_bytes(file), before);
  }
}

// SQLite reads a zero-length file as an empty database: it is set up as a new one (incremental
// auto-vacuum from the start, so no rebuild and no backup of the empty file).
TEST(DatabaseInit, ZeroLengthFileIsSetUpLikeANewOne) {
  TempDir dir;
  const auto file = dir.path() / "tallowby.db";
  // Opening for writing and closing at once leaves a file of zero bytes.
  std::ofstream(file).close();
  LogCapture logs;
  auto db = Database::init({.file = file});
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // Mode 2 without the conversion message below shows that it was set before the first table, not
  // through a rebuild.
  EXPECT_EQ(count_rows(*db, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(count_rows(*db, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_FALSE(logs.any_starting_with("Detected auto_vacuum"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "backups"));
}

TEST(AppConfigDir, TheOverrideDecidesTheDatabaseLocation) {
  TempDir home;
  ::tallowby::testing::ScopedEnv env("TALLOWBY_TEST_HOME", home.path().string());
  EXPECT_EQ(database_file_path(), home.path() / ".quillmark-tallowby" / "tallowby.db");
  // The override replaces the whole configuration directory, including its default folder name;
  // only the file name is added to it.
  settings::remember_app_config_dir_override(home.path() / "elsewhere");
  EXPECT_EQ(database_file_path(), home.path() / "elsewhere" / "tallowby.db");
  // Clearing the override brings the default back, and it also keeps this test's directory from
  // leaking into later tests.
  settings::remember_app_config_dir_override(std::nullopt);
  EXPECT_EQ(database_file_path(), home.path() / ".quillmark-tallowby" / "tallowby.db");
}

// ---- hooks and caches -------------------------------------------------------------------------

struct Generations {
  // The index is a fixed order that the bump lists below rely on: 0 proxy_config, 1
  // pricing_source, 2 settings, 3 model_pricing, 4 providers, 5 provider_exists, 6
  // current_provider. Changing it means changing those lists and the direct uses of g[2] and g[4].
  std::uint64_t g[7];
  static Generations of(const DatabaseCaches& c) {
    return {{c.proxy_config.generation(), c.pricing_source.generation(), c.settings.generation(),
             c.model_pricing.generation(), c.providers.generation(), c.provider_exists.generation(),
             c.current_provider.generation()}};
  }
  // Gives how often each cache was invalidated since the earlier snapshot. Tests compare
  // differences because opening a database may already have moved the counters.
  std::vector<std::uint64_t> minus(const Generations& before) const {
    std::vector<std::uint64_t> d;
    for (int i = 0; i < 7; ++i) {
      d.push_back(g[i] - before.g[i]);
    }
    return d;
  }
};

TEST(CacheInvalidation, TablesMapToTheirCaches) {
  struct Case {
    std::string table;
    std::vector<std::uint64_t> bumps;
  };
  // One table can feed several caches: proxy_config clears two, and a change to providers or
  // provider_endpoints clears the three provider caches. Names are matched with case, so
  // "Providers" clears nothing, and neither does a table without a cache.
  const Case cases[] = {
      {"proxy_config", {1, 1, 0, 0, 0, 0, 0}},
      {"settings", {0, 0, 1, 0, 0, 0, 0}},
      {"model_pricing", {0, 0, 0, 1, 0, 0, 0}},
      {"providers", {0, 0, 0, 0, 1, 1, 1}},
      {"provider_endpoints", {0, 0, 0, 0, 1, 1, 1}},
      {"Providers", {0, 0, 0, 0, 0, 0, 0}},
      {"skills", {0, 0, 0, 0, 0, 0, 0}},
  };
  DatabaseCaches caches;
  for (const auto& c : cases) {
    const auto before = Generations::of(caches);
    caches.bump_for_table(c.table);
    EXPECT_EQ(Generations::of(caches).minus(before), c.bumps) << c.table;
  }
  const auto before = Generations::of(caches);
  caches.bump_all();
  EXPECT_EQ(Generations::of(caches).minus(before),
            (std::vector<std::uint64_t>{1, 1, 1, 1, 1, 1, 1}));
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DatabaseHooks hooks;
    // Runs for changes made through the connection and may be called while its lock is held, so it
    // only records the name under a mutex of its own.
    hooks.on_table_change = [this](std::string_view table) {
      std::lock_guard lock(mu_);
      notified_.emplace_back(table);
    };
    auto db = Database::open_in_memory(std::move(hooks));
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_.emplace(std::move(*db));
    std::lock_guard lock(mu_);
    // Creating and filling the schema can already notify, so the list is emptied for tests to see
    // their own changes alone.
    notified_.clear();
  }

  Status exec(std::string_view sql) {
    // TRY returns the error to the caller if the lock is refused. The guard ends with this
    // function, so a test can call count_rows right afterwards.
    auto guard = TRY(db_->lock_conn());
    return guard->execute_batch(sql);
  }
  std::vector<std::string> notified() {
    std::lock_guard lock(mu_);
    return notified_;
  }

  std::optional<Database> db_;
  std::mutex mu_;
  std::vector<std::string> notified_;
};

TEST_F(HookTest, DeleteWithoutConditionGoesRowByRow) {
  struct Case {
    std::string table;
    std::string fill;
    std::vector<std::uint64_t> bumps;
  };
  // settings has no foreign keys, so without the authorizer SQLite would truncate it in one step.
  const Case cases[] = {
      {"providers",
       "INSERT INTO providers (id, app_type, name, settings_config) VALUES "
       "('a', 'claude', 'A', '{}'), ('b', 'claude', 'B', '{}'), ('c', 'codex', 'C', '{}');",
       {0, 0, 0, 0, 3, 3, 3}},
      {"settings",
       "INSERT INTO settings (key, value) VALUES ('a', '1'), ('b', '2'), ('c', '3');",
       {0, 0, 3, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Removes rows the schema set-up may have left, so the number of deleted rows below is exactly
    // three.
    ASSERT_TRUE(exec("DELETE FROM " + c.table + " WHERE 1;").has_value());
    ASSERT_TRUE(exec(c.fill).has_value());
    // Taken after the fill, so the inserts do not count towards the expected bumps.
    const auto before = Generations::of(db_->caches());
    const auto notified_before = notified().size();
    ASSERT_TRUE(exec("DELETE FROM " + c.table + ";").has_value());
    EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM " + c.table), 0);
    EXPECT_EQ(Generations::of(db_->caches()).minus(before), c.bumps) << c.table;
    const auto all = notified();
    // Looks only at names added after notified_before and expects the table's name three times,
    // once for each deleted row.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(notified_before), all.end()),
              std::vector<std::string>(3, c.table));
  }
}

TEST_F(HookTest, DroppingATrackedTableStillDropsIt) {
  const auto before = Generations::of(db_->caches());
  ASSERT_TRUE(exec("DROP TABLE settings;").has_value());
  // The handling that forces deletes row by row must not hold up the deletes SQLite makes on its
  // own schema table during a DROP, or the table would remain listed.
  EXPECT_EQ(count_rows(*db_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings'"), 0);
  // At least one bump: what matters is that cached settings are dropped, not how many steps the
  // DROP takes.
  EXPECT_GE(Generations::of(db_->caches()).g[2], before.g[2] + 1);
  // A later delete on another tracked table still goes row by row.
  ASSERT_TRUE(exec("INSERT INTO providers (id, app_type, name, settings_config) VALUES "
                   "('a', 'claude', 'A', '{}');")
                  .has_value());
  const auto mid = Generations::of(db_->caches());
  ASSERT_TRUE(exec("DELETE FROM providers;").has_value());
  EXPECT_EQ(Generations::of(db_->caches()).g[4], mid.g[4] + 1);
}

TEST_F(HookTest, RollbackInvalidatesEveryCache) {
  const auto before = Generations::of(db_->caches());
  {
    auto guard = db_->lock_conn();
    ASSERT_TRUE(guard.has_value());
    // Never committed, so its destructor rolls back at the end of the scope. It is declared after
    // the guard and is therefore destroyed first, while the connection is still locked.
    auto tx = Transaction::begin(**guard);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*guard)
                    ->execute("INSERT INTO skill_repos (owner, name, branch, enabled) "
                              "VALUES ('o', 'n', 'main', 1)")
                    .has_value());
  }
  // Only skill_repos was written, yet all seven caches must move: after a rollback, a value read
  // inside the transaction may no longer be true, whichever table it came from.
  for (auto d : Generations::of(db_->caches()).minus(before)) {
    EXPECT_GE(d, 1u);
  }
}

TEST_F(HookTest, UntrackedTableReachesTheNotifierOnly) {
  const auto before = Generations::of(db_->caches());
  ASSERT_TRUE(
      exec("INSERT INTO skills (id, name, directory) VALUES ('s', 'S', 'dir');").has_value());
  EXPECT_EQ(Generations::of(db_->caches()).minus(before), (std::vector<std::uint64_t>(7, 0)));
  // One inserted row gives one notification, even though no cache depends on the table.
  EXPECT_EQ(notified(), (std::vector<std::string>{"skills"}));
}

TEST(DatabaseHandle, CopiesShareStateAndCountersStartAtZero) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  Database copy = *db;
  // Nothing cached is an empty optional, distinct from a cached count of 0.
  EXPECT_FALSE(copy.cached_request_log_count().has_value());
  // Written through one handle and read through the other, which passes only if both use the same
  // state.
  db->set_cached_request_log_count(42);
  EXPECT_EQ(copy.cached_request_log_count(), std::optional<std::int64_t>(42));
  for (auto app : models::kAllAppTypes) {
    EXPECT_EQ(copy.app_change_counter(app).load(), 0u);
  }
  db->app_change_counter(models::AppType::Codex).fetch_add(1);
  EXPECT_EQ(copy.app_change_counter(models::AppType::Codex).load(), 1u);
  // Counters are kept per app, so a change for Codex leaves Claude's at 0.
  EXPECT_EQ(copy.app_change_counter(models::AppType::Claude).load(), 0u);
}

// ---- small utilities --------------------------------------------------------------------------

TEST(Utilities, WindowsAppsPath) {
  // Either kind of slash, any letter case and trailing separators are accepted. The path must end
  // in the two directories as whole names with a separator in front, so "WindowsAppsExtra" fails
  // and so does "microsoft\windowsapps" without a leading slash.
  const std::pair<const char*, bool> cases[] = {
      {"C:/Users/me/AppData/Local/Microsoft/WindowsApps/", true},
      {"C:\\Users\\me\\AppData\\Local\\MICROSOFT\\windowsapps\\\\", true},
      {"C:/Users/me/AppData/Local/Microsoft/WindowsAppsExtra", false},
      {"microsoft\\windowsapps", false},
      {"\\microsoft\\windowsapps", true},
      {"", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_windows_apps_path(path), expected) << path;
  }
}

TEST(Utilities, ResolveCommandExtensionPrefersCmd) {
  TempDir dir;
  std::ofstream(dir.path() / "tool.cmd") << "";
  std::ofstream(dir.path() / "tool.exe") << "";
  std::ofstream(dir.path() / "other.exe") << "";
  // A directory with a matching name, to show that only files count as commands.
  std::filesystem::create_directory(dir.path() / "folder.cmd");
  EXPECT_EQ(resolve_command_extension(dir.path() / "tool"), dir.path() / "tool.cmd");
  EXPECT_EQ(resolve_command_extension(dir.path() / "other"), dir.path() / "other.exe");
  // An extension that is already there is not swapped: tool.cmd exists, yet tool.sh finds nothing.
  EXPECT_EQ(resolve_command_extension(dir.path() / "tool.sh"), std::nullopt);
  EXPECT_EQ(resolve_command_extension(dir.path() / "folder"), std::nullopt);
  EXPECT_EQ(resolve_command_extension(dir.path() / "missing"), std::nullopt);
}

TEST(Utilities, GrokQuotaPreference) {
  models::SubscriptionQuota failed_first;
  failed_first.tool = "first";
  models::SubscriptionQuota retry_failed;
  retry_failed.tool = "retry";
  models::SubscriptionQuota retry_ok;
  retry_ok.tool = "retry";
  retry_ok.success = true;

  // A retry that also failed brings nothing new, so the first answer is kept.
  auto r1 = prefer_successful_grok_quota(failed_first, retry_failed);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->tool, "first");
  // A successful retry wins, and its tool name is rewritten from "retry" to "grokbuild".
  auto r2 = prefer_successful_grok_quota(failed_first, retry_ok);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->tool, "grokbuild");
  EXPECT_TRUE(r2->success);
  // An error from the retry is passed on; it does not fall back to the first answer.
  auto r3 = prefer_successful_grok_quota(failed_first, fail(AppError::message("boom")));
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().text, "boom");
}

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(Utilities, WorkbuddyProviderObject) {
  const std::vector<json::Value> entries = {
      parse(R"({"id":"m1","name":"acme","vendor":"acme","url":"u1","tallowbyProviderId":"p"})"),
      parse(R"({"id":"m2","url":"u1","api":1,"vendor":"other","name":"other"})"),
      parse(R"({"id":"m3","url":"u2","name":"keep","tallowbyProviderId":null})"),
  };
  const json::Value p = build_workbuddy_provider_object(entries);
  // Shared fields move up to the provider: vendor and url come from m1, api from m2. A model keeps
  // only what differs: m2 its vendor, m3 its url and name. A name equal to the entry's own vendor
  // is dropped, as for m2, and tallowbyProviderId goes even when it is null. The text comparison
  // also fixes the key order.
  EXPECT_EQ(json::dump_compact(p),
            R"({"vendor":"acme","url":"u1","api":1,"models":[{"id":"m1"},)"
            R"({"id":"m2","vendor":"other"},{"id":"m3","url":"u2","name":"keep"}]})");

  // 1 and 1.0 differ; a key only one side has is kept.
  const json::Value provider = parse(R"({"api":1.0})");
  EXPECT_EQ(
      json::dump_compact(compact_workbuddy_model_entry(parse(R"({"api":1,"url":"x"})"), provider)),
      R"({"api":1,"url":"x"})");
  // A removed key takes the last key's place.
  EXPECT_EQ(json::dump_compact(compact_workbuddy_model_entry(
                parse(R"({"a":1,"tallowbyProviderId":"p","b":2,"c":3})"), json::Value::object())),
            R"({"a":1,"c":3,"b":2})");
}

TEST(Utilities, JsonValueToStringAndLiveWriteContext) {
  // Key order stays as parsed, with b before a, and 1.0 keeps its decimal point instead of
  // becoming 1.
  EXPECT_EQ(json_value_to_string(parse(R"({"b":1.0,"a":[null]})")).value(),
            R"({"b":1.0,"a":[null]})");
  // The held value and the state are passed through unchanged, while the collections and the extra
  // value start empty.
  auto ctx = new_live_write_context(std::optional<std::string>("held"), 7);
  EXPECT_TRUE(ctx.list.empty());
  EXPECT_TRUE(ctx.map.empty());
  EXPECT_FALSE(ctx.extra.has_value());
  EXPECT_EQ(ctx.held, std::optional<std::string>("held"));
  EXPECT_EQ(ctx.state, 7);
}

TEST(Utilities, TableEmptinessChecks) {
  auto db = Database::open_in_memory();
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(prompts_table_empty(*db).value());
  EXPECT_TRUE(mcp_servers_table_empty(*db).value());
  {
    // The guard is limited to this block because the emptiness checks take the database handle and
    // need the connection themselves.
    auto guard = db->lock_conn();
    ASSERT_TRUE((*guard)
                    ->execute("INSERT INTO prompts (id, app_type, name, content) VALUES "
                              "('p', 'claude', 'P', '')")
                    .has_value());
  }
  EXPECT_FALSE(prompts_table_empty(*db).value());
  // The new prompt must not influence the check of the other table.
  EXPECT_TRUE(mcp_servers_table_empty(*db).value());
}

}  // namespace
}  // namespace tallowby::database
