/*
 * Writes online copies of the live SQLite database into a private folder beside it, prunes that
 * folder, and puts a chosen copy back. A new copy goes through a temporary file, an integrity
 * check and a rename that never overwrites, so a half-written backup does not get a ".db" name;
 * retention then runs over the folder. A restore first builds and migrates a staging database, and
 * touches the live connection once that has passed its checks. Operations that need both locks
 * take the file-operation lock before the connection, and helpers that take neither rely on their
 * caller.
 */
#include "database/backup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "database/auto_vacuum.hpp"
#include "database/backup_support.hpp"
#include "database/pricing_seed.hpp"
#include "database/schema.hpp"
#include "database/sql_export.hpp"
#include "database/usage_aggregates.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::database {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidBackupName = "Invalid backup filename";
constexpr std::string_view kIntegrityFailedKey = "backup.db.integrity_failed";
// SQLite appends these to the whole file name, so "a.db" is accompanied by "a.db-wal" and not
// "a.wal".
constexpr std::string_view kSideSuffixes[] = {"-journal", "-wal", "-shm"};
// Bounds the search for a free temporary name: after 16 collisions in a row the creation fails
// with file_exists instead of looping on.
constexpr int kTempNameAttempts = 16;

// Reads errno as it stands at the call, so it has to come before another system call can overwrite
// it.
std::error_code last_errno() { return {errno, std::generic_category()}; }

// Callers keep the returned guard in a local until they return, so the folder's existence checks
// and the changes based on them happen under one lock.
Result<core::fs::FileLockGuard> lock_backups() {
  return core::fs::lock_file_operations(core::fs::FileTarget::DatabaseBackups);
}

std::string random_alnum(std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded on the thread's first use, so concurrent callers need no lock
  // around it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence size() - 1: the alphabet has 62 characters and the index runs
  // from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kAlphabet[pick(rng)]);
  }
  return out;
}

// The backups folder is private to the user: created 0700, and an existing one narrowed to it.
Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(AppError::io(dir.string(), ec));
  }
  // Needed even after a successful create: create_directories leaves the mode of an existing
  // folder alone and gives a new one the default mode narrowed by the umask.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(AppError::io(dir.string(), last_errno()));
  }
  return {};
}

// Renames without replacing an existing target; EEXIST when the target is there.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // EINVAL means the file system does not support the flag and ENOSYS that the kernel lacks the
  // call; both go on to the hard link. Other errors, EEXIST among them, go straight back to the
  // caller, which decides whether to try another name.
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // File systems without the flag: a hard link fails on an existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  ::unlink(from.c_str());
  return 0;
}

// Results are ignored because this runs from destructors, where there is nobody to report to and
// absent side files are the normal case.
void remove_with_side_files_quietly(const fs::path& path) {
  ::unlink(path.c_str());
  for (std::string_view suffix : kSideSuffixes) {
    const std::string side = path.string() + std::string(suffix);
    ::unlink(side.c_str());
  }
}

// Deletes the temporary backup file (and what SQLite left beside it) unless released.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path p) : path_(std::move(p)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) {
      remove_with_side_files_quietly(path_);
    }
  }
  // An empty path is the disarmed state that the destructor tests for.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Creates the file empty and hands back its path; SQLite treats a zero-length file as a new
// database. O_EXCL makes the creation itself the test for a free name, and the 0600 mode applies
// from the first moment, before any data is written.
Result<fs::path> create_temp_backup_file(const fs::path& dir) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fs::path candidate = dir / fmt::format("{}{}.tmp", kBackupTempPrefix, random_alnum(6));
    const int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another attempt; an error such as a full disk or a denied
    // permission would come back for the next name too.
    if (errno != EEXIST) {
      return fail(AppError::io(dir.string(), last_errno()));
    }
  }
  return fail(AppError::io(dir.string(), std::make_error_code(std::errc::file_exists)));
}

// The next free "<base>.db", "<base>_1.db", ... ; `counter` keeps running across calls.
fs::path next_backup_path(const fs::path& dir, const std::string& base, std::uint64_t& counter) {
  for (;;) {
    fs::path candidate =
        counter == 0 ? dir / (base + ".db") : dir / fmt::format("{}_{}.db", base, counter);
    // Advanced before the check, so a caller that loses the returned name to someone else gets the
    // following one on its next call. With base "b" the sequence is b.db, b_1.db, b_2.db.
    ++counter;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling symbolic link also counts as taken.
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      return candidate;
    }
  }
}

// Purely textual, without touching the disk: "backups/./a.db" and "backups/a.db" give the same
// key, but symbolic links are not resolved.
std::string path_key(const fs::path& p) { return p.lexically_normal().string(); }

// A regular backup file of the folder with its size and, when readable, its time; none for any
// other entry or when the size cannot be read.
std::optional<BackupFileInfo> backup_file_info(const fs::directory_entry& entry) {
  // Also keeps out the writer's ".tmp" files and SQLite's side files, as the extension of
  // "a.db-wal" is ".db-wal".
  if (!is_db_file(entry.path())) {
    return std::nullopt;
  }
  std::error_code fec;
  if (!entry.is_regular_file(fec) || fec) {
    return std::nullopt;
  }
  const std::uintmax_t size = entry.file_size(fec);
  if (fec) {
    return std::nullopt;
  }
  BackupFileInfo info{entry.path(), std::nullopt, static_cast<std::uint64_t>(size)};
  // A failure here leaves the time unset but keeps the entry: retention still counts its size,
  // while the listing drops it.
  const auto t = entry.last_write_time(fec);
  if (!fec) {
    info.modified = t;
  }
  return info;
}

// A folder that cannot be opened gives an empty list, which makes retention delete nothing.
std::vector<BackupFileInfo> collect_backup_files(const fs::path& dir) {
  std::vector<BackupFileInfo> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return out;
  }
  for (const fs::directory_entry& entry : it) {
    if (auto info = backup_file_info(entry)) {
      out.push_back(std::move(*info));
    }
  }
  return out;
}

// RFC 3339 in UTC with "+00:00"; "" outside the years 0 to 9999.
std::string created_at_text(fs::file_time_type t) {
  using namespace std::chrono;
  const auto sys = time_point_cast<system_clock::duration>(file_clock::to_sys(t));
  const int y = static_cast<int>(year_month_day{floor<days>(sys)}.year());
  if (y < 0 || y > 9999) {
    return {};
  }
  return core::format_rfc3339_utc(sys, core::UtcSuffix::PlusZero);
}

bool has_forbidden_name_chars(std::string_view s) {
  // The explicit length 4 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it.
  return s.find("..") != std::string_view::npos ||
         s.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

AppError backup_not_found(std::string_view name) {
  return AppError::invalid_input(fmt::format("Backup file not found: {}", name));
}

Result<std::int64_t> page_size(Connection& conn) {
  return read_single_i64(conn, "PRAGMA page_size");
}

Result<std::vector<std::string>> user_table_names(Connection& conn) {
  // Leaves out SQLite's own tables and virtual tables. The ordering by name makes the list of
  // missing columns come out the same on each run.
  return conn.query_map(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name",
      {}, [](const Row& r) { return r.get_text(0); });
}

// Whether the safety backup failed because the live file is damaged: the copy of its pages
// failed the integrity check, or (a damaged first page stops the copy itself) the live
// connection's own check finds the damage.
bool live_database_is_damaged(Connection& live, const AppError& backup_error) {
  if (live.damaged() || backup_error.key == kIntegrityFailedKey) {
    return true;
  }
  auto checked = check_db_integrity(live);
  // A check that merely could not run, for instance on a busy database, is not taken for damage.
  // The damaged flag is read again because the check itself may have come across the damage.
  return !checked && (live.damaged() || checked.error().key == kIntegrityFailedKey);
}

// "tallowby.db.corrupt-<local time>" beside the database, with a counter when taken.
fs::path damaged_copy_path(const fs::path& file) {
  const std::string base =
      file.filename().string() + ".corrupt-" + local_time_text("%Y%m%d_%H%M%S");
  for (std::uint64_t n = 0;; ++n) {
    // Example: tallowby.db.corrupt-20300102_030405 first, then the same name with _1, _2 and so
    // on.
    fs::path candidate = file.parent_path() / (n == 0 ? base : fmt::format("{}_{}", base, n));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      return candidate;
    }
  }
}

// A damaged file cannot be backed up (the copy fails its check) and its connection refuses
// every write, so the restore cannot go through it. The file is kept as it is, with its
// write-ahead log, beside the database (not among the backups: it cannot be restored, and
// retention must not delete sound backups for it). Then the file is emptied through the
// connection that holds it (which still knows it is in WAL mode when its header is damaged, so
// the other connections to the file need not close), that connection is closed, and the file
// is refilled from the staging copy on a fresh one.
Result<fs::path> restore_over_damaged_database(const Database& db, ConnGuard& guard,
                                               Connection& staging) {
  const fs::path file = db.file_path();
  const fs::path copy = damaged_copy_path(file);
  // Must succeed before the reset below; a failed copy returns here with the live file still as it
  // was.
  TRY_VOID(core::fs::copy_file_checked(file, copy));
  const fs::path wal = file.string() + "-wal";
  std::error_code ec;
  // The log can hold committed pages that have not reached the main file yet. It is stored under
  // the copy's name plus "-wal", which is where SQLite looks for it when the copy is opened.
  if (fs::exists(wal, ec)) {
    TRY_VOID(core::fs::copy_file_checked(wal, copy.string() + "-wal"));
  }
  TLOG_WARN(kBackupLogTarget, "Live database is damaged; it was kept as {} before the restore",
            copy.string());
  // From here on the old content exists only in the copy set aside, so a later failure leaves the
  // live file without it.
  TRY_VOID(guard->reset_to_empty());
  TRY_VOID(db.reopen_connection(guard, [&](Connection& fresh) {
    return replace_database_content(db, staging, fresh, "恢复主数据库");
  }));
  return copy;
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------

BackupSettings read_backup_settings() {
  // The three values are copied out while the guard is held, so callers work on a snapshot and a
  // change made meanwhile does not affect them.
  const auto guard = settings::read_settings();
  return BackupSettings{guard->backup_interval_hours, guard->backup_retain_count,
                        guard->backup_max_total_mb};
}

// A configured 0 behaves as 1, which matches the retention loop: it never deletes the newest file
// either.
std::uint32_t backup_retain_count(const BackupSettings& s) {
  if (!s.retain_count) {
    return 10;
  }
  return *s.retain_count == 0 ? 1 : *s.retain_count;
}

std::optional<std::uint64_t> backup_max_total_bytes(const BackupSettings& s) {
  if (!s.max_total_mb || *s.max_total_mb == 0) {
    return std::nullopt;
  }
  // Computed in 64 bits, because a limit of 4096 already gives 4294967296 bytes, one more than 32
  // bits can hold.
  return static_cast<std::uint64_t>(*s.max_total_mb) * 1048576ULL;
}

std::uint32_t backup_interval_hours(const BackupSettings& s) {
  return s.interval_hours.value_or(24);
}

// ---- names and places -----------------------------------------------------------------------

fs::path database_file_of(const Database& db) {
  return db.file_path().empty() ? database_file_path() : db.file_path();
}

// For an in-memory handle this points at the application's own folder, so listing works there,
// whereas create_backup_with_conn returns without writing for such a handle.
fs::path backups_dir(const Database& db) {
  return database_file_of(db).parent_path() / std::string(kBackupsFolderName);
}

// A file called just ".db" does not match: std::filesystem treats a leading dot as part of the
// stem and reports no extension.
bool is_db_file(const fs::path& path) { return path.extension() == ".db"; }

Status validate_backup_file_name(std::string_view name) {
  const fs::path p{std::string(name)};
  auto it = p.begin();
  // The name must survive path parsing as a single part. "a/b.db" has two parts, and "a.db/" has
  // two as well because the trailing slash adds an empty one.
  const bool one_component = !name.empty() && it != p.end() && std::next(it) == p.end() &&
                             it->string() == name && name != "." && name != "..";
  const bool ok =
      one_component && !has_forbidden_name_chars(name) && name.size() > 3 && name.ends_with(".db");
  if (!ok) {
    return fail(AppError::invalid_input(std::string(kInvalidBackupName)));
  }
  return {};
}

// ---- copy and check -------------------------------------------------------------------------

Status check_db_integrity(Connection& conn) {
  std::vector<std::string> rows;
  // Wrapped in a lambda so that a failed prepare, step or column read ends in one place and gets
  // the same prefix.
  auto run = [&]() -> Status {
    auto stmt = TRY(conn.prepare("PRAGMA quick_check;"));
    return stmt.for_each([&](const Row& r) -> Status {
      auto text = TRY(r.get_opt_text(0));
      rows.push_back(text.value_or(""));
      return {};
    });
  };
  if (auto st = run(); !st) {
    return fail(db_error_with_prefix("检查数据库完整性失败: ", st.error()));
  }
  // No rows at all counts as a failure too. This error has its own key, so
  // live_database_is_damaged can tell a bad file from a check that could not run.
  if (rows.size() == 1) {
    if (core::ascii_lower(rows[0]) == "ok") {
      return {};
    }
  }
  const std::string joined = fmt::format("{}", fmt::join(rows, "; "));
  return fail(AppError::localized(
      std::string(kIntegrityFailedKey), fmt::format("数据库备份完整性检查失败: {}", joined),
      fmt::format("Database backup integrity check failed: {}", joined)));
}

Status run_backup_copy(Connection& src, Connection& dst, std::string_view label) {
  // SQLite reports a failed init on the destination connection, so the message is read from dst
  // and not src.
  sqlite3_backup* backup = sqlite3_backup_init(dst.raw(), "main", src.raw(), "main");
  if (backup == nullptr) {
    return fail(AppError::database(sqlite3_errmsg(dst.raw())));
  }
  // -1 asks for all remaining pages in this one call, so the source cannot change between steps
  // and restart the copy.
  const int rc = sqlite3_backup_step(backup, -1);
  // Called before the result is examined, because finish frees the backup object and ends its
  // transaction on success and failure alike.
  const int finish_rc = sqlite3_backup_finish(backup);
  switch (rc) {
    case SQLITE_DONE:
      if (finish_rc != SQLITE_OK) {
        return fail(
            AppError::database(fmt::format("{}失败: {}", label, sqlite3_errmsg(dst.raw()))));
      }
      return {};
    // This result and the next two would allow a further step. There is no retry here, so each is
    // reported as an incomplete copy.
    case SQLITE_OK:
      return fail(AppError::database(fmt::format("{}未完成: SQLite Backup 返回 More", label)));
    case SQLITE_BUSY:
      return fail(AppError::database(fmt::format("{}未完成: SQLite Backup 返回 Busy", label)));
    case SQLITE_LOCKED:
      return fail(AppError::database(fmt::format("{}未完成: SQLite Backup 返回 Locked", label)));
    default:
      return fail(AppError::database(fmt::format("{}失败: {}", label, sqlite3_errstr(rc))));
  }
}

// ---- retention ------------------------------------------------------------------------------

Status remove_backup_with_side_files(const fs::path& path) {
  // The main file goes first: if it cannot be deleted, its side files stay untouched and the
  // caller still counts it as a backup.
  if (::unlink(path.c_str()) != 0) {
    return fail(AppError::io(path.string(), last_errno()));
  }
  for (std::string_view suffix : kSideSuffixes) {
    const fs::path side = path.string() + std::string(suffix);
    // ENOENT is the usual case, as a cleanly closed database leaves no side files.
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) {
      TLOG_WARN(kBackupLogTarget, "删除数据库备份旁路文件失败 {}: {}", side.string(),
                os_error_text(last_errno()));
    }
  }
  return {};
}

void apply_backup_retention(const fs::path& dir, std::span<const fs::path> protected_paths) {
  const BackupSettings settings = read_backup_settings();
  const std::uint64_t count_limit = backup_retain_count(settings);
  const std::optional<std::uint64_t> size_limit = backup_max_total_bytes(settings);

  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return;
  }
  std::vector<BackupFileInfo> files = collect_backup_files(dir);
  // The loop below relies on this order: oldest first, newest last.
  sort_for_retention(files);
  if (files.empty()) {
    return;
  }
  std::vector<std::string> protected_keys;
  for (const fs::path& p : protected_paths) {
    protected_keys.push_back(path_key(p));
  }
  std::uint64_t n = files.size();
  std::uint64_t total = 0;
  for (const BackupFileInfo& f : files) {
    total += f.size;
  }
  // Evaluated again before each deletion with the updated n and total. With 5 files, a count limit
  // of 3 and no size limit, it holds at 5 and 4 and stops at 3, so the two oldest go.
  auto over = [&] { return n > count_limit || (size_limit && total > *size_limit); };
  // The loop stops short of this index, so the newest file stays even when it alone exceeds the
  // size limit.
  const std::size_t newest = files.size() - 1;
  for (std::size_t i = 0; i < newest && over(); ++i) {
    const BackupFileInfo& f = files[i];
    if (std::find(protected_keys.begin(), protected_keys.end(), path_key(f.path)) !=
        protected_keys.end()) {
      // A protected file stays in n and total, so a newer unprotected one may be deleted to meet
      // the limits.
      continue;
    }
    if (auto st = remove_backup_with_side_files(f.path); !st) {
      TLOG_WARN(kBackupLogTarget, "删除旧数据库备份失败 {}: {}", f.path.string(),
                st.error().display());
      // The counts are left alone after a failed deletion, so the loop tries the next file in its
      // place.
      continue;
    }
    total = total > f.size ? total - f.size : 0;
    --n;
  }
}

// ---- creating backups -----------------------------------------------------------------------

Result<std::optional<fs::path>> create_backup_with_conn(const Database& db, Connection& live,
                                                        std::span<const fs::path> protected_paths) {
  if (db.file_path().empty()) {
    return std::optional<fs::path>{};  // an in-memory handle has no file to back up
  }
  const fs::path file = db.file_path();
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    return std::optional<fs::path>{};
  }
  // A bare file name has no parent, and so no folder to put the backups in.
  if (!file.has_parent_path()) {
    return fail(AppError::config("无效的数据库路径"));
  }
  const fs::path dir = file.parent_path() / std::string(kBackupsFolderName);
  TRY_VOID(ensure_private_dir(dir));

  // Taken once, so a name collision changes only the counter and not the time stamp.
  const std::string base = "db_backup_" + local_time_text("%Y%m%d_%H%M%S");
  std::uint64_t counter = 0;
  // Placed in the target folder itself because a rename works only within one file system. The
  // ".tmp" extension hides it from the listing and from retention.
  const fs::path temp = TRY(create_temp_backup_file(dir));
  TempFileGuard temp_guard(temp);
  {
    // The block closes this connection before the rename; SQLite names its side files after the
    // path it opened and would not follow the file to its new name.
    auto copy = Connection::open(temp);
    if (!copy) {
      return fail(AppError::database(sqlite_error_text(copy.error())));
    }
    TRY_VOID(run_backup_copy(live, *copy, "创建数据库安全备份"));
    TRY_VOID(check_db_integrity(*copy));
    // Closing happens here; the wrapper closes quietly, so there is no close error to report.
  }
  fs::path target;
  for (;;) {
    target = next_backup_path(dir, base, counter);
    // The free name found above may be taken by another process before this call. EEXIST then
    // leads to the next counter value, and the checked copy is reused.
    const int err = rename_no_replace(temp, target);
    if (err == 0) {
      break;
    }
    if (err != EEXIST) {
      return fail(AppError::io(target.string(), std::error_code(err, std::generic_category())));
    }
  }
  // The temporary name is gone after the rename, so the guard has nothing left to delete.
  temp_guard.release();
  ::chmod(target.c_str(), 0600);

  std::vector<fs::path> keep(protected_paths.begin(), protected_paths.end());
  // Protected explicitly because the sort might not place it last, for example when an older
  // backup carries a modification time in the future.
  keep.push_back(target);
  apply_backup_retention(dir, keep);
  return std::optional<fs::path>(target);
}

Result<std::optional<fs::path>> backup_now(const Database& db) {
  // Held during the whole copy, check and rename, so other users of this connection wait until the
  // backup is finished.
  auto guard = TRY(db.lock_conn());
  return create_backup_with_conn(db, *guard, {});
}

Result<std::optional<fs::path>> create_backup(const Database& db) {
  auto lock = TRY(lock_backups());
  return backup_now(db);
}

// ---- listing, deleting, renaming ------------------------------------------------------------

json::Value DbBackupEntry::to_json() const {
  json::Value v = json::Value::object();
  v["filename"] = filename;
  v["sizeBytes"] = size_bytes;
  v["createdAt"] = created_at;
  return v;
}

Result<std::vector<DbBackupEntry>> list_db_backups(const Database& db) {
  const fs::path dir = backups_dir(db);
  auto lock = TRY(lock_backups());
  std::error_code ec;
  // A folder that does not exist yet means no backups and is no error, unlike one that exists but
  // cannot be read.
  if (!fs::is_directory(dir, ec)) {
    return std::vector<DbBackupEntry>{};
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return fail(AppError::io(dir.string(), ec));
  }
  std::vector<DbBackupEntry> out;
  for (const fs::directory_entry& entry : it) {
    auto info = backup_file_info(entry);
    if (!info || !info->modified) {
      continue;
    }
    out.push_back({core::utf8_lossy(entry.path().filename().string()), info->size,
                   created_at_text(*info->modified)});
  }
  // Empty texts compare lowest and so end up last; the stable sort keeps entries with equal times
  // in folder order.
  std::stable_sort(out.begin(), out.end(), [](const DbBackupEntry& a, const DbBackupEntry& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

Status delete_db_backup(const Database& db, std::string_view file_name) {
  // Must come before the name is joined to the folder, or a name such as "../x.db" would reach a
  // file outside it.
  TRY_VOID(validate_backup_file_name(file_name));
  const fs::path path = backups_dir(db) / std::string(file_name);
  auto lock = TRY(lock_backups());
  std::error_code ec;
  // Tests the entry itself without following a link, matching unlink, which would also remove the
  // link and not its target.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return fail(backup_not_found(file_name));
  }
  TRY_VOID(remove_backup_with_side_files(path));
  TLOG_INFO(kBackupLogTarget, "Deleted backup: {}", file_name);
  return {};
}

Result<std::string> rename_db_backup(const Database& db, std::string_view old_file_name,
                                     std::string_view new_name) {
  TRY_VOID(validate_backup_file_name(old_file_name));
  std::string_view stem = core::trim_white_space(new_name);
  // Lets the user type the name with or without the extension: " nightly.db " is trimmed, becomes
  // "nightly" and is stored as "nightly.db". One suffix is removed, so "a.db.db" keeps its name.
  if (stem.ends_with(".db")) {
    stem.remove_suffix(3);
  }
  if (stem.empty()) {
    return fail(AppError::invalid_input("New name cannot be empty"));
  }
  if (stem.size() > 100) {
    return fail(AppError::invalid_input("Name too long (max 100 characters)"));
  }
  if (has_forbidden_name_chars(stem)) {
    return fail(AppError::invalid_input("Invalid characters in new name"));
  }
  const std::string new_file_name = std::string(stem) + ".db";
  // The finished name has to meet the rule that delete, rename and restore apply, or the backup
  // could no longer be addressed by name afterwards.
  TRY_VOID(validate_backup_file_name(new_file_name));

  const fs::path dir = backups_dir(db);
  const fs::path old_path = dir / std::string(old_file_name);
  const fs::path new_path = dir / new_file_name;
  auto lock = TRY(lock_backups());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(old_path, ec))) {
    return fail(backup_not_found(old_file_name));
  }
  // Gives a readable message for the ordinary case; rename_no_replace still refuses a target that
  // appears after this check.
  if (fs::exists(fs::symlink_status(new_path, ec))) {
    return fail(
        AppError::invalid_input(fmt::format("A backup named '{}' already exists", new_file_name)));
  }
  if (const int err = rename_no_replace(old_path, new_path); err != 0) {
    return fail(AppError::io(old_path.string(), std::error_code(err, std::generic_category())));
  }
  TLOG_INFO(kBackupLogTarget, "Renamed backup: {} -> {}", old_file_name, new_file_name);
  return new_file_name;
}

// ---- restore --------------------------------------------------------------------------------

Result<StagingFile> StagingFile::create(std::string_view context) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) {
    return fail(AppError::io_context(std::string(context), ec));
  }
  std::string pattern = (dir / "tallowby-staging-XXXXXX").string();
  // mkstemp replaces the X characters inside the buffer and creates the file with access for its
  // owner only, so pattern holds the real path afterwards.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    return fail(AppError::io_context(std::string(context), last_errno()));
  }
  ::close(fd);
  return StagingFile(fs::path(pattern));
}

StagingFile::~StagingFile() {
  // Empty after a move, so the file is deleted once, by the object that owns it last.
  if (!path_.empty()) {
    remove_with_side_files_quietly(path_);
  }
}

Status check_imported_schema(Connection& conn) {
  std::vector<std::string_view> missing;
  // Gathers the missing tables before failing, so one message names them together.
  for (std::string_view table : kRequiredTables) {
    const std::int64_t n = TRY(read_single_i64(
        conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", {table}));
    if (n == 0) {
      missing.push_back(table);
    }
  }
  if (!missing.empty()) {
    const std::string names = fmt::format("{}", fmt::join(missing, ", "));
    return fail(AppError::localized(
        "backup.sql.invalid_schema", fmt::format("导入的 SQL 缺少 Tallowby 必需表：{}", names),
        fmt::format("The imported SQL is missing required Tallowby tables: {}", names)));
  }
  // A trigger copied into the live database would run on its later writes, so a file with even one
  // trigger or view is refused.
  const std::int64_t objects = TRY(read_single_i64(
      conn, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"));
  if (objects >= 1) {
    return fail(AppError::localized(
        "backup.sql.disallowed_schema_objects", "导入的 SQL 包含不允许的触发器或视图对象",
        "The imported SQL contains disallowed trigger or view objects"));
  }
  return {};
}

Status check_required_columns(Connection& conn) {
  // The reference is a fresh file with the current layout; the checked file, already migrated,
  // must have every column of it (extra columns are fine).
  auto reference = TRY(Connection::open_in_memory());
  TRY_VOID(create_tables(reference));
  std::vector<std::string> missing;
  for (const std::string& table : TRY(user_table_names(reference))) {
    const std::vector<std::string> want = TRY(table_columns(reference, table));
    const std::vector<std::string> have = TRY(table_columns(conn, table));
    for (const std::string& column : want) {
      // SQLite compares column names without regard to ASCII case, so a different spelling is not
      // reported as missing.
      const bool found = std::any_of(have.begin(), have.end(), [&](const std::string& h) {
        return core::ascii_iequals(h, column);
      });
      if (!found) {
        missing.push_back(table + "." + column);
      }
    }
  }
  if (!missing.empty()) {
    const std::string names = fmt::format("{}", fmt::join(missing, ", "));
    return fail(AppError::localized(
        "backup.sql.missing_columns", fmt::format("导入的数据缺少 Tallowby 必需列：{}", names),
        fmt::format("The imported data is missing required Tallowby columns: {}", names)));
  }
  return {};
}

Status replace_database_content(const Database& db, Connection& staging, Connection& live,
                                std::string_view label) {
  const std::int64_t live_page = TRY(page_size(live));
  const std::int64_t staging_page = TRY(page_size(staging));
  // The backup API cannot change the page size of a destination in WAL mode, so the staging side
  // is adapted. With 4096 live and 1024 staging, VACUUM rewrites staging with 4096-byte pages; WAL
  // has to be off first, since the page size cannot change in that mode.
  if (live_page != staging_page) {
    TRY_VOID(staging.execute_batch(
        fmt::format("PRAGMA journal_mode = DELETE; PRAGMA page_size = {}; VACUUM;", live_page)));
  }
  // Cached statements hold the old schema; none may stay open while the pages are replaced.
  live.flush_statement_cache();
  Status copied = run_backup_copy(staging, live, label);
  // The caches are invalidated before the result is looked at, so this happens after a failed copy
  // as well.
  db.caches().bump_all();
  db.set_cached_request_log_count(std::nullopt);
  if (!copied) {
    return copied;
  }
  TRY_VOID(Database::configure_connection(live));
  // The copied file may carry derived usage tables of another state (or none).
  return ensure_usage_aggregates(live);
}

Result<RestoreOutcome> restore_backup(const Database& db, std::string_view file_name) {
  TRY_VOID(validate_backup_file_name(file_name));
  auto file_lock = TRY(lock_backups());
  const fs::path path = backups_dir(db) / std::string(file_name);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return fail(backup_not_found(file_name));
  }

  // Declared before the staging connection: locals are destroyed in reverse order, so the
  // connection closes before its file is deleted.
  StagingFile staging_file = TRY(StagingFile::create("创建数据库恢复暂存文件失败"));
  auto staging_open = Connection::open(staging_file.path());
  if (!staging_open) {
    return fail(AppError::database(sqlite_error_text(staging_open.error())));
  }
  Connection staging = std::move(*staging_open);
  {
    OpenOptions ro;
    // Keeps the stored backup unchanged; the migrations below run on the staging copy.
    ro.read_only = true;
    auto source = Connection::open(path, ro);
    if (!source) {
      return fail(AppError::database(sqlite_error_text(source.error())));
    }
    TRY_VOID(run_backup_copy(*source, staging, "读取数据库备份"));
  }

  // The checks run before anything is written to staging, so a damaged or foreign file is refused
  // with its own message and not with a migration error.
  TRY_VOID(check_db_integrity(staging));
  TRY_VOID(check_imported_schema(staging));
  TRY(apply_incremental_auto_vacuum(staging));
  TRY_VOID(create_tables(staging));
  TRY_VOID(apply_migrations(staging, db.hooks().codex_usage_reset));
  TRY_VOID(seed_model_pricing(staging));
  // Has to follow the migrations, since an older backup legitimately lacks newer columns until
  // then.
  TRY_VOID(check_required_columns(staging));
  // Repeated because the steps above rewrote the staging file; this is the last test before the
  // live database is involved.
  TRY_VOID(check_db_integrity(staging));

  // The checkpoints pause first: a damaged file is emptied and refilled below.
  const auto paused = db.pause_checkpoints();
  auto guard = TRY(db.lock_conn());
  // The safety backup below triggers retention, which could otherwise delete the very backup being
  // restored if it is among the oldest.
  const std::vector<fs::path> protect{path};
  std::optional<fs::path> safety;
  bool damaged = guard->damaged();
  if (!damaged) {
    auto taken = create_backup_with_conn(db, *guard, protect);
    if (taken) {
      safety = std::move(*taken);
    } else if (live_database_is_damaged(*guard, taken.error())) {
      damaged = true;
    } else {
      // With a sound live file, a failed safety backup ends the restore before the live content is
      // touched.
      return fail(std::move(taken.error()));
    }
  }
  RestoreOutcome outcome;
  if (damaged) {
    // Takes the guard and not just the connection, because the connection behind it is replaced;
    // the guard used below then refers to the new one.
    outcome.set_aside = TRY(restore_over_damaged_database(db, guard, staging));
  } else {
    TRY_VOID(replace_database_content(db, staging, *guard, "恢复主数据库"));
  }
  // The restored content is already in place at this point, so a failure here is logged and does
  // not turn the restore into an error.
  if (auto vac = apply_incremental_auto_vacuum(*guard); !vac) {
    TLOG_WARN(kBackupLogTarget, "Failed to ensure incremental auto-vacuum: {}",
              vac.error().display());
  }
  if (damaged) {
    TLOG_INFO(kBackupLogTarget,
              "Database restored from backup: {}, no safety backup (the damaged file was set "
              "aside as {})",
              file_name, outcome.set_aside.string());
    return outcome;
  }
  // Stays empty when the database file did not exist and there was nothing to save.
  outcome.safety_backup = safety ? safety->filename().string() : std::string();
  TLOG_INFO(kBackupLogTarget, "Database restored from backup: {}, safety backup: {}", file_name,
            outcome.safety_backup);
  return outcome;
}

}  // namespace tallowby::database
