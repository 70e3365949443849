#include "database/failover_snapshot.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "database/dao/providers.hpp"

namespace tallowby::database {

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace failover_snapshot_detail {

struct CacheEntry {
  std::optional<std::string> route_provider_id;
  std::optional<std::string> settings_provider_id;
  std::int64_t data_version = 0;
  FailoverSnapshot snapshot;
};

}  // namespace failover_snapshot_detail

namespace {

using failover_snapshot_detail::CacheEntry;

}  // namespace

struct DatabaseCaches::WatchSlot {
  explicit WatchSlot(Connection c) : conn(std::move(c)) {}
  std::mutex mu;  // guards conn, entries and poisoned's recovery
  Connection conn;
  std::map<std::string, CacheEntry, std::less<>> entries;  // by app id
  // Set when a holder of `mu` unwound with an exception; the next reader empties the map and
  // takes the connection over as the main lock does.
  std::atomic<bool> poisoned{false};
  std::atomic<std::uint64_t> reads{0};
};

namespace {

// Marks the slot poisoned when it is left by an exception.
class WatchHold {
 public:
  explicit WatchHold(DatabaseCaches::WatchSlot& slot) : slot_(slot), lock_(slot.mu) {}
  ~WatchHold() {
    if (std::uncaught_exceptions() > uncaught_) {
      slot_.poisoned.store(true);
    }
  }
  WatchHold(const WatchHold&) = delete;
  WatchHold& operator=(const WatchHold&) = delete;

 private:
  DatabaseCaches::WatchSlot& slot_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_ = std::uncaught_exceptions();
};

Status recover_watch(DatabaseCaches::WatchSlot& slot) {
  slot.entries.clear();
  if (!slot.conn.is_autocommit()) {
    if (auto st = slot.conn.execute_batch("ROLLBACK"); !st) {
      TLOG_ERROR(kLogTarget, "数据库锁中毒后回滚未完成的事务失败: {}", st.error().display());
    }
  }
  if (!slot.conn.is_autocommit()) {
    return fail(AppError::database(
        "Mutex lock failed: connection is still in a transaction after poisoning"));
  }
  slot.poisoned.store(false);
  TLOG_WARN(kLogTarget, "数据库锁因持锁任务 panic 而中毒，已清理后继续使用");
  return {};
}

// Both parts inside one deferred transaction; rolled back on any error.
Result<FailoverSnapshot> read_both(Connection& conn, models::AppType app,
                                   const std::optional<std::string>& route_provider_id,
                                   const std::optional<std::string>& settings_provider_id) {
  auto tx = TRY(Transaction::begin(conn));
  FailoverSnapshot snap;
  snap.current =
      TRY(dao::failover_current_rows(conn, app, route_provider_id, settings_provider_id));
  snap.queue = TRY(dao::failover_queue_items(conn, app));
  snap.queue_providers = TRY(dao::failover_queue_providers(conn, app));
  TRY_VOID(tx.commit());
  return snap;
}

Result<FailoverSnapshot> cached_failover_snapshot(
    DatabaseCaches::WatchSlot& slot, models::AppType app,
    const std::optional<std::string>& route_provider_id,
    const std::optional<std::string>& settings_provider_id) {
  const std::int64_t version = TRY(dao::read_data_version(slot.conn));
  const std::string_view key = models::app_type_id(app);
  if (auto it = slot.entries.find(key); it != slot.entries.end()) {
    const CacheEntry& e = it->second;
    if (e.data_version == version && e.route_provider_id == route_provider_id &&
        e.settings_provider_id == settings_provider_id) {
      return e.snapshot;
    }
  }
  FailoverSnapshot snap = TRY(read_both(slot.conn, app, route_provider_id, settings_provider_id));
  slot.reads.fetch_add(1);
  slot.entries.insert_or_assign(std::string(key),
                                CacheEntry{route_provider_id, settings_provider_id, version, snap});
  return snap;
}

}  // namespace

std::shared_ptr<DatabaseCaches::WatchSlot> make_watch_slot(Connection read_only) {
  return std::make_shared<DatabaseCaches::WatchSlot>(std::move(read_only));
}

Result<FailoverSnapshot> read_failover_snapshot(
    const Database& db, models::AppType app, const std::optional<std::string>& route_provider_id,
    const std::optional<std::string>& settings_provider_id) {
  if (const auto& slot = db.caches().watch) {
    WatchHold hold(*slot);
    if (slot->poisoned.load()) {
      TRY_VOID(recover_watch(*slot));
    }
    return cached_failover_snapshot(*slot, app, route_provider_id, settings_provider_id);
  }
  auto guard = TRY(db.lock_conn());
  return read_both(*guard, app, route_provider_id, settings_provider_id);
}

std::uint64_t failover_snapshot_reads(const Database& db) {
  const auto& slot = db.caches().watch;
  return slot ? slot->reads.load() : 0;
}

}  // namespace tallowby::database
