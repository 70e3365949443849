#include "database/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "database/auto_vacuum.hpp"
#include "database/backup.hpp"
#include "database/backup_support.hpp"
#include "database/failover_snapshot.hpp"
#include "database/pricing_seed.hpp"
#include "database/schema.hpp"
#include "database/usage_aggregates.hpp"
#include "database/wal_checkpointer.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::database {

namespace {

constexpr std::string_view kStillInTransaction =
    "Mutex lock failed: connection is still in a transaction after poisoning";
constexpr std::string_view kRollbackFailedLine = "数据库锁中毒后回滚未完成的事务失败: {}";
constexpr std::string_view kPoisonClearedLine = "数据库锁因持锁任务 panic 而中毒，已清理后继续使用";

// Hooks of the main connection. The authorizer's pending drop is only touched from the thread
// that holds the connection lock (SQLite calls the authorizer while preparing a statement).
void install_hooks(Connection& conn, const std::shared_ptr<DatabaseCaches>& caches,
                   const std::shared_ptr<const DatabaseHooks>& hooks) {
  auto pending_drop = std::make_shared<std::optional<std::string>>();
  conn.set_authorizer([caches, pending_drop](int action, const char* a1, const char*, const char*,
                                             const char*) -> int {
    if (action == kActionDropTable || action == kActionDropTempTable) {
      const std::string_view table = a1 ? a1 : "";
      caches->bump_for_table(table);
      *pending_drop = std::string(table);
      return kAuthOk;
    }
    if (action == kActionDelete && a1 != nullptr) {
      const std::string_view table = a1;
      if (*pending_drop && **pending_drop == table) {
        // SQLite asks again while carrying out the drop; ignoring here would skip the drop.
        pending_drop->reset();
        return kAuthOk;
      }
      if (table == "settings" || table == "providers" || table == "proxy_config" ||
          table == "model_pricing" || table == "provider_endpoints") {
        // Ignoring turns a whole-table truncation into row-by-row deletion, so the update hook
        // sees every row and the caches are invalidated.
        return kAuthIgnore;
      }
    }
    return kAuthOk;
  });
  conn.watch_damage("main", [hooks](const DamageReport& report) {
    if (hooks->on_damage_found) {
      hooks->on_damage_found(report);
    }
  });
  conn.set_rollback_hook([caches] { caches->bump_all(); });
  conn.set_update_hook(
      [caches, hooks](RowChange, std::string_view, std::string_view table, std::int64_t) {
        caches->bump_for_table(table);
        if (hooks->on_table_change) {
          hooks->on_table_change(table);
        }
      });
}

Status run_first_pragmas(Connection& conn, bool new_file) {
  if (auto st = conn.execute_batch("PRAGMA foreign_keys = ON;"); !st) {
    return fail(AppError::database(sqlite_error_text(st.error())));
  }
  if (new_file) {
    if (auto st = conn.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !st) {
      return fail(AppError::database(sqlite_error_text(st.error())));
    }
  }
  return {};
}

// The b-tree structure of every table and index, page by page (not the index-to-row cross
// check of integrity_check), so a file with a damaged page never reaches the steps that write.
// A few problems are enough to name the damage; the text keeps SQLite's own wording.
Status check_not_damaged(Connection& conn) {
  auto rows =
      conn.query_map("PRAGMA quick_check(5)", {}, [](const Row& r) { return r.get_text(0); });
  if (!rows) {
    return fail(AppError::database(sqlite_error_text(rows.error())));
  }
  if (rows->size() == 1 && rows->front() == "ok") {
    return {};
  }
  return fail(AppError::database(
      fmt::format("database disk image is malformed: {}", fmt::join(*rows, "; "))));
}

Status make_private_database_file(const std::filesystem::path& file, bool new_file) {
  if (new_file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return fail(AppError::io(file.string(), std::error_code(errno, std::generic_category())));
    }
    ::close(fd);
    return {};
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)::chmod(file.c_str(), st.st_mode & 0700);
  }
  return {};
}

Result<Connection> open_main(const std::filesystem::path& file) {
  OpenOptions opts;
  opts.read_only = false;
  opts.create = true;
  opts.uri = true;
  opts.no_mutex = true;
  // The integrity check at open runs before the connection settings: it waits for a writer
  // like every later statement does.
  opts.busy_timeout_ms = 5000;
  auto conn = Connection::open(file, opts);
  if (!conn) {
    return fail(AppError::database(sqlite_error_text(conn.error())));
  }
  return std::move(*conn);
}

Result<Connection> open_watch(const std::filesystem::path& file) {
  OpenOptions opts;
  opts.read_only = true;
  opts.busy_timeout_ms = 5000;
  auto conn = Connection::open(file, opts);
  if (!conn) {
    return fail(AppError::database(sqlite_error_text(conn.error())));
  }
  conn->watch_damage("watch", {});
  return std::move(*conn);
}

}  // namespace

// ---- caches -------------------------------------------------------------------------------

void DatabaseCaches::bump_for_table(std::string_view table) {
  if (table == "proxy_config") {
    proxy_config.advance();
    pricing_source.advance();
  } else if (table == "settings") {
    settings.advance();
  } else if (table == "model_pricing") {
    model_pricing.advance();
  } else if (table == "providers" || table == "provider_endpoints") {
    providers.advance();
    provider_exists.advance();
    current_provider.advance();
  }
}

void DatabaseCaches::bump_all() {
  bump_for_table("proxy_config");
  bump_for_table("settings");
  bump_for_table("model_pricing");
  bump_for_table("providers");
}

std::filesystem::path database_file_path() {
  return settings::app_config_dir() / std::string(kDatabaseFileName);
}

// ---- the handle ---------------------------------------------------------------------------

struct Database::Shared {
  Shared(Connection c, std::filesystem::path f) : conn(std::move(c)), file(std::move(f)) {}
  std::mutex conn_mu;  // guards conn
  Connection conn;
  // Set when a holder of conn_mu unwound with an exception; cleared by the next lock_conn that
  // finds the connection outside any transaction.
  std::atomic<bool> poisoned{false};
  std::filesystem::path file;

  mutable std::mutex count_mu;  // guards request_log_count and request_log_count_meta
  std::optional<std::int64_t> request_log_count;
  RequestLogCountCache request_log_count_meta;

  std::array<std::atomic<std::uint64_t>, models::kAppTypeCount> app_change_counters{};
  std::shared_ptr<const DatabaseHooks> hooks;
  // Last, so that it stops before the connection it serves closes.
  std::unique_ptr<WalCheckpointer> checkpointer;
};

std::unique_lock<std::mutex> Database::pause_checkpoints() const {
  if (!shared_->checkpointer) {
    return {};
  }
  return shared_->checkpointer->pause();
}

ConnGuard::~ConnGuard() {
  if (lock_.owns_lock() && poisoned_ != nullptr && std::uncaught_exceptions() > uncaught_) {
    poisoned_->store(true);
  }
}

Result<ConnGuard> Database::lock_conn() const {
  Shared& s = *shared_;
  ConnGuard guard(std::unique_lock<std::mutex>(s.conn_mu), &s.conn, &s.poisoned);
  if (!s.poisoned.load()) {
    return guard;
  }
  if (!s.conn.is_autocommit()) {
    if (auto st = s.conn.execute_batch("ROLLBACK"); !st) {
      TLOG_ERROR(kLogTarget, kRollbackFailedLine, st.error().display());
    }
  }
  if (!s.conn.is_autocommit()) {
    // The mark stays, so the next caller tries the recovery again.
    return fail(AppError::database(std::string(kStillInTransaction)));
  }
  s.poisoned.store(false);
  TLOG_WARN(kLogTarget, kPoisonClearedLine);
  return guard;
}

Status Database::reopen_connection(ConnGuard& guard,
                                   const std::function<Status(Connection&)>& rebuild) const {
  Shared& s = *shared_;
  if (&guard.conn() != &s.conn) {
    return fail(AppError::database("the held connection belongs to another database handle"));
  }
  if (s.file.empty()) {
    return fail(AppError::database("an in-memory database has no file to reopen"));
  }
  Connection fresh = TRY(open_main(s.file));
  // The old connection closes first: none of its cached pages or statements may outlive the
  // file's old content.
  s.conn = Connection();
  Status rebuilt = rebuild(fresh);
  Status configured = run_first_pragmas(fresh, false);
  if (configured) {
    configured = configure_connection(fresh);
  }
  install_hooks(fresh, caches_, s.hooks);
  s.conn = std::move(fresh);
  if (s.checkpointer) {
    s.checkpointer->attach_writer();
  }
  if (!rebuilt) {
    return rebuilt;
  }
  return configured;
}

const std::filesystem::path& Database::file_path() const { return shared_->file; }

std::optional<std::int64_t> Database::cached_request_log_count() const {
  std::lock_guard lock(shared_->count_mu);
  return shared_->request_log_count;
}

void Database::set_cached_request_log_count(std::optional<std::int64_t> v) const {
  std::lock_guard lock(shared_->count_mu);
  shared_->request_log_count = v;
  shared_->request_log_count_meta = {};
}

RequestLogCountCache Database::request_log_count_cache() const {
  std::lock_guard lock(shared_->count_mu);
  return shared_->request_log_count_meta;
}

void Database::store_request_log_count_cache(RequestLogCountCache cache) const {
  std::lock_guard lock(shared_->count_mu);
  shared_->request_log_count = static_cast<std::int64_t>(cache.count);
  shared_->request_log_count_meta = std::move(cache);
}

std::atomic<std::uint64_t>& Database::app_change_counter(models::AppType app) const {
  return shared_->app_change_counters[static_cast<std::size_t>(app)];
}

Status Database::configure_connection(Connection& conn) {
  auto st = conn.execute_batch(
      "PRAGMA busy_timeout = 5000;\n"
      "PRAGMA journal_mode = WAL;\n"
      "PRAGMA synchronous = NORMAL;\n"
      "PRAGMA temp_store = MEMORY;\n"
      "PRAGMA cache_size = -16000;");
  if (!st) {
    return fail(db_error_with_prefix("Configure SQLite connection: ", st.error()));
  }
  return {};
}

Result<Database> Database::assemble(Connection conn, std::filesystem::path file,
                                    std::shared_ptr<DatabaseCaches> caches, DatabaseHooks hooks) {
  auto shared_hooks = std::make_shared<const DatabaseHooks>(std::move(hooks));
  install_hooks(conn, caches, shared_hooks);
  auto shared = std::make_shared<Shared>(std::move(conn), std::move(file));
  shared->hooks = std::move(shared_hooks);
  return Database(std::move(shared), std::move(caches));
}

const DatabaseHooks& Database::hooks() const { return *shared_->hooks; }

Result<Database> Database::init(const InitOptions& opts) {
  const std::filesystem::path file = opts.file.empty() ? database_file_path() : opts.file;
  std::error_code ec;
  const auto file_status = std::filesystem::status(file, ec);
  const bool new_file = ec || !std::filesystem::exists(file_status);
  // SQLite reads a zero-length file as an empty database: it is set up like a new one.
  const bool empty_file = !new_file && std::filesystem::is_regular_file(file_status) &&
                          std::filesystem::file_size(file, ec) == 0 && !ec;

  if (file.has_parent_path()) {
    TRY_VOID(core::fs::create_dir_all_checked(file.parent_path()));
  }
  // The database holds the providers' keys: the file is private to the user, and SQLite gives
  // its -wal and -shm files the same mode.
  TRY_VOID(make_private_database_file(file, new_file));
  Connection conn = TRY(open_main(file));
  // Before anything that may write (the journal mode, the schema, the seeds).
  TRY_VOID(check_not_damaged(conn));
  TRY_VOID(run_first_pragmas(conn, new_file || empty_file));
  TRY_VOID(configure_connection(conn));

  auto caches = std::make_shared<DatabaseCaches>();
  if (opts.watch_connection) {
    Connection watch = TRY(open_watch(file));
    caches->watch = make_watch_slot(std::move(watch));
  }
  Database db = TRY(assemble(std::move(conn), file, std::move(caches), opts.hooks));
  // Checkpoints leave the committing writer; without their thread SQLite keeps running them.
  if (auto ckpt = WalCheckpointer::start(file, db.shared_->conn)) {
    db.shared_->checkpointer = std::move(*ckpt);
  } else {
    TLOG_WARN(kLogTarget, "WAL checkpoints stay with the writer: {}", ckpt.error().display());
  }

  // The stored version is read before anything touches the schema, so that the pre-migration
  // backup holds the file exactly as the older release left it.
  std::int32_t version = 0;
  {
    auto guard = TRY(db.lock_conn());
    version = TRY(user_version(*guard));
  }
  if (version >= 1 && version < kSchemaVersion) {
    TLOG_INFO(kLogTarget, "Creating pre-migration database backup (v{} → v{})", version,
              kSchemaVersion);
    if (auto backup = create_backup(db); !backup) {
      TLOG_WARN(kLogTarget, "Pre-migration backup failed, continuing migration: {}",
                backup.error().display());
    }
  }
  {
    auto guard = TRY(db.lock_conn());
    TRY_VOID(create_tables(*guard));
  }
  {
    auto guard = TRY(db.lock_conn());
    TRY_VOID(apply_migrations(*guard, db.hooks().codex_usage_reset));
    TRY_VOID(ensure_usage_aggregates(*guard));
  }
  if (auto st = ensure_incremental_auto_vacuum(db); !st) {
    TLOG_WARN(kLogTarget, "Failed to ensure incremental auto-vacuum: {}", st.error().display());
  }
  {
    auto guard = TRY(db.lock_conn());
    TRY_VOID(seed_model_pricing(*guard));
  }
  if (const auto& sync = db.hooks().sync_model_pricing_file) {
    if (auto st = sync(db); !st) {
      TLOG_WARN(kLogTarget, "Failed to sync local model pricing file: {}", st.error().display());
    }
  }
  return db;
}

Result<Database> Database::open_in_memory(DatabaseHooks hooks) {
  auto opened = Connection::open_in_memory();
  if (!opened) {
    return fail(AppError::database(sqlite_error_text(opened.error())));
  }
  Connection conn = std::move(*opened);
  TRY_VOID(run_first_pragmas(conn, false));
  Database db =
      TRY(assemble(std::move(conn), {}, std::make_shared<DatabaseCaches>(), std::move(hooks)));
  auto guard = TRY(db.lock_conn());
  TRY_VOID(create_tables(*guard));
  TRY_VOID(apply_migrations(*guard, db.hooks().codex_usage_reset));
  TRY_VOID(ensure_usage_aggregates(*guard));
  TRY_VOID(seed_model_pricing(*guard));
  return db;
}

Result<std::optional<std::int32_t>> db_file_user_version(const std::filesystem::path& file) {
  std::error_code ec;
  const auto st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(st)) {
    return std::optional<std::int32_t>{};
  }
  Connection conn = TRY(open_main(file));
  const std::int32_t version = TRY(user_version(conn));
  if (version > kSchemaVersion) {
    return std::optional<std::int32_t>(version);
  }
  return std::optional<std::int32_t>{};
}

}  // namespace tallowby::database
