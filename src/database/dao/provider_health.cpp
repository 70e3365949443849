#include "database/dao/provider_health.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "database/dao/live_backups.hpp"
#include "database/database.hpp"

namespace tallowby::database::dao {

namespace {

// A stored count outside 0..u32 max is refused rather than wrapped.
Result<std::uint32_t> read_count(const Row& row, int i) {
  const std::int64_t v = TRY(row.get_i64(i));
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(AppError::database(
        fmt::format("Column {} ({}) is out of range for a failure count", i, row.column_name(i))));
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<ProviderHealth> get_provider_health(const Database& db, std::string_view provider_id,
                                           models::AppType app) {
  auto guard = TRY(db.lock_conn());
  auto stmt = TRY(guard->prepare(
      "SELECT provider_id, app_type, is_healthy, consecutive_failures, last_success_at, "
      "last_failure_at, last_error, updated_at FROM provider_health "
      "WHERE provider_id = ?1 AND app_type = ?2"));
  TRY_VOID(stmt.bind_all({provider_id, models::app_type_id(app)}));
  const bool has_row = TRY(stmt.step());
  ProviderHealth h;
  if (!has_row) {
    h.provider_id = std::string(provider_id);
    h.app_type = std::string(models::app_type_id(app));
    h.updated_at = core::format_rfc3339_utc(std::chrono::system_clock::now(), core::UtcSuffix::PlusZero);
    return h;
  }
  const Row row = stmt.row();
  h.provider_id = TRY(row.get_text(0));
  h.app_type = TRY(row.get_text(1));
  h.is_healthy = TRY(row.get_i64(2)) != 0;
  h.consecutive_failures = TRY(read_count(row, 3));
  h.last_success_at = TRY(row.get_opt_text(4));
  h.last_failure_at = TRY(row.get_opt_text(5));
  h.last_error = TRY(row.get_opt_text(6));
  h.updated_at = TRY(row.get_text(7));
  return h;
}

Status update_provider_health(const Database& db, std::string_view provider_id, models::AppType app,
                              bool success, std::optional<std::string_view> error,
                              std::uint32_t failure_threshold) {
  const std::string_view app_id = models::app_type_id(app);
  auto guard = TRY(db.lock_conn());
  const std::string now = core::format_rfc3339_utc(std::chrono::system_clock::now(), core::UtcSuffix::PlusZero);

  // The previous count; a missing row or any failure of this read counts as 0.
  std::uint32_t previous = 0;
  {
    auto prev = guard->query_row_optional(
        "SELECT consecutive_failures FROM provider_health WHERE provider_id = ?1 AND app_type = ?2",
        {provider_id, app_id}, [](const Row& row) { return read_count(row, 0); });
    if (prev && *prev) {
      previous = **prev;
    }
  }

  bool healthy = true;
  std::uint32_t count = 0;
  std::optional<std::string> last_success;
  std::optional<std::string> last_failure;
  if (success) {
    last_success = now;
  } else {
    count = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
    healthy = count < failure_threshold;
    last_failure = now;
  }

  // Written once per answered request: the statement comes from the connection's cache.
  constexpr std::string_view kUpsert =
      "INSERT OR REPLACE INTO provider_health (provider_id, app_type, is_healthy, "
      "consecutive_failures, last_success_at, last_failure_at, last_error, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, "
      "COALESCE(?5, (SELECT last_success_at FROM provider_health "
      "WHERE provider_id = ?1 AND app_type = ?2)), "
      "COALESCE(?6, (SELECT last_failure_at FROM provider_health "
      "WHERE provider_id = ?1 AND app_type = ?2)), ?7, ?8)";
  std::optional<std::string> error_text;
  if (error) {
    error_text = std::string(*error);
  }
  TRY_VOID(guard->execute(kUpsert, {provider_id, app_id, healthy ? 1 : 0, count, last_success,
                                    last_failure, error_text, now}));
  return {};
}

Status clear_all_provider_health(const Database& db) {
  {
    auto guard = TRY(db.lock_conn());
    auto stmt = TRY(guard->prepare("DELETE FROM provider_health"));
    TRY_VOID(stmt.execute());
  }
  TLOG_DEBUG(kProxyDaoLogTarget, "Cleared all provider health records");
  return {};
}

Status clear_provider_health_for_app(const Database& db, models::AppType app) {
  {
    auto guard = TRY(db.lock_conn());
    auto stmt = TRY(guard->prepare("DELETE FROM provider_health WHERE app_type = ?1"));
    TRY_VOID(stmt.execute({models::app_type_id(app)}));
  }
  TLOG_DEBUG(kProxyDaoLogTarget, "Cleared provider health records for app {}",
             models::app_type_id(app));
  return {};
}

}  // namespace tallowby::database::dao
