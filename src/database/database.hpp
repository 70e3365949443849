#pragma once
// The shared database handle: the one read-write connection to tallowby.db behind one mutex,
// the read-only watch connection with its failover snapshots, the seven table caches whose
// generations the connection hooks advance, the request-log count slot and the per-tool change
// counters. Copies share everything.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/generation_cache.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"
#include "models/app_type.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::database {

// The schema version this build writes and reads.
inline constexpr int kSchemaVersion = 31;

inline constexpr std::string_view kDatabaseFileName = "tallowby.db";
inline constexpr std::string_view kLogTarget = "tallowby_lib::database";

// Cached values owned by the data-access layer (declared there).
struct ProxyConfig;
struct ModelPricing;

// The seven table caches, numbered as the data-access layer refers to them.
struct DatabaseCaches {
  core::GenerationCache<std::shared_ptr<const ProxyConfig>> proxy_config;    // 1: per tool
  core::GenerationCache<std::string> pricing_source;                         // 2: per tool
  core::GenerationCache<std::shared_ptr<const json::Value>> settings;        // 3: by key
  core::GenerationCache<std::shared_ptr<const ModelPricing>> model_pricing;  // 4: by model id
  core::GenerationCache<std::shared_ptr<const models::Provider>> providers;  // 5: "app:id"
  core::GenerationCache<bool> provider_exists;                               // 6: "app:id"
  core::GenerationCache<std::optional<std::string>> current_provider;        // 7: by tool

  // Advances the generations the table maps to (exact, case-sensitive names):
  // proxy_config -> 1, 2; settings -> 3; model_pricing -> 4; providers, provider_endpoints ->
  // 5, 6, 7; any other table -> none.
  void bump_for_table(std::string_view table);
  // proxy_config, settings, model_pricing, providers, in that order: invalidates all seven.
  void bump_all();

  // The watch slot (read-only connection and failover snapshots); see failover_snapshot.hpp.
  struct WatchSlot;
  std::shared_ptr<WatchSlot> watch;
};

// The last request-log total and what it was taken for.
struct RequestLogCountCache {
  enum class State { Empty, EndBounded, OpenEnded };
  State state = State::Empty;
  std::int64_t end = 0;
  std::string key;
  std::chrono::steady_clock::time_point taken_at{};
  std::int64_t total_changes = 0;
  std::uint32_t count = 0;
};

// Exclusive use of the connection until dropped.
class ConnGuard {
 public:
  ConnGuard(std::unique_lock<std::mutex> lock, Connection* conn, std::atomic<bool>* poisoned)
      : lock_(std::move(lock)), conn_(conn), poisoned_(poisoned) {}
  ConnGuard(ConnGuard&&) noexcept = default;
  ConnGuard& operator=(ConnGuard&&) noexcept = default;
  ~ConnGuard();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& conn() const { return *conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* conn_ = nullptr;
  std::atomic<bool>* poisoned_ = nullptr;
  int uncaught_ = std::uncaught_exceptions();
};

class Database;

// What a database handle calls out to, given when it is opened (every member may be empty).
struct DatabaseHooks {
  // Every inserted, updated or deleted row, with the table's name (the automatic sync queues
  // its uploads from here).
  std::function<void(std::string_view table)> on_table_change;
  // Keeps the local model-pricing file in step with the table after the open's price seed (the
  // pricing service). Its failure is logged and the open goes on.
  std::function<Status(const Database&)> sync_model_pricing_file;
  // The cost back-fill run on the held connection before the usage roll-up folds rows (returns
  // the number of rows it completed); without one the step is skipped.
  std::function<Result<std::int64_t>(Connection&)> rollup_cost_backfill;
  // Raised after the usage roll-up pruned rows (the debounced "usage-log-recorded" event).
  std::function<void()> on_usage_log_recorded;
  // The first statement of the main connection that found the file damaged (from then on the
  // connection refuses writes until a restore replaces the file): the interface's notice. Called
  // while that statement holds the connection: it must not use the database.
  std::function<void(const DamageReport&)> on_damage_found;
  // The reset of the imported Codex session usage that the schema step from version 15 to 16
  // runs (the session-usage import gives one that also forgets its in-process caches); without
  // one the step runs `reset_codex_session_usage_rows`.
  std::function<Status(Connection&)> codex_usage_reset;
  // Extra clean-up of imported SQL content before it replaces the live data (the provider
  // service's inline-icon clean-up).
  std::function<Status(Connection&)> import_cleanup;
};

struct InitOptions {
  // The database file; empty means tallowby.db in the application directory.
  std::filesystem::path file;
  // Open the read-only watch connection (off only for in-memory test handles).
  bool watch_connection = true;
  DatabaseHooks hooks{};
};

class Database {
 public:
  // The start-up open: creates the folder and file, configures the connection, installs the
  // hooks, backs up a file of an older version before anything touches its schema, creates and
  // migrates the schema, converts to incremental auto-vacuum, seeds prices.
  static Result<Database> init(const InitOptions& opts = {});
  // A handle over an in-memory database with the current schema (tests and imports).
  static Result<Database> open_in_memory(DatabaseHooks hooks = {});

  // Blocks until the connection is free. A lock whose holder failed inside is taken over after
  // rolling back an unfinished transaction.
  Result<ConnGuard> lock_conn() const;
  // Keeps the handle's background checkpoints from running while held (an empty lock when the
  // handle has none). Take it before `lock_conn`, never while holding the connection.
  std::unique_lock<std::mutex> pause_checkpoints() const;
  // For a file whose connection found it damaged (which then refuses every write): closes the
  // connection `guard` holds, with its statements and cached pages, runs `rebuild` on a fresh
  // connection to the same file, and gives the handle that one, set up as at open (settings,
  // hooks, checkpoints), whatever `rebuild` answered. Fails without a change when the fresh
  // connection cannot be opened, and for an in-memory handle.
  Status reopen_connection(ConnGuard& guard,
                           const std::function<Status(Connection&)>& rebuild) const;

  DatabaseCaches& caches() const { return *caches_; }
  const DatabaseHooks& hooks() const;
  const std::filesystem::path& file_path() const;  // "" for in-memory handles

  // The last request-log total (cleared after a restore or an import). Setting a total from
  // here drops what it was taken for.
  std::optional<std::int64_t> cached_request_log_count() const;
  void set_cached_request_log_count(std::optional<std::int64_t> v) const;
  // The last total with what it was taken for (empty once the total was cleared or set alone).
  RequestLogCountCache request_log_count_cache() const;
  void store_request_log_count_cache(RequestLogCountCache cache) const;

  // One counter per tool, all 0 when opened.
  std::atomic<std::uint64_t>& app_change_counter(models::AppType app) const;

  // Applies the busy timeout, WAL, synchronous, temp store and cache size pragmas.
  // Error text: "Configure SQLite connection: {}".
  static Status configure_connection(Connection& conn);

  struct Shared;  // the state behind every copy

 private:
  Database(std::shared_ptr<Shared> shared, std::shared_ptr<DatabaseCaches> caches)
      : shared_(std::move(shared)), caches_(std::move(caches)) {}
  static Result<Database> assemble(Connection conn, std::filesystem::path file,
                                   std::shared_ptr<DatabaseCaches> caches, DatabaseHooks hooks);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<DatabaseCaches> caches_;
};

// tallowby.db in the application directory (`settings::app_config_dir`).
std::filesystem::path database_file_path();

// The stored schema version when it is newer than this build's (32 or more); nothing for an
// older or equal version and for a file whose metadata cannot be read. Never creates the file.
Result<std::optional<std::int32_t>> db_file_user_version(const std::filesystem::path& file);

}  // namespace tallowby::database
