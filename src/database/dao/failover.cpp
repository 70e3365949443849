#include "database/dao/failover.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/row_conventions.hpp"
#include "models/record_impl.hpp"

namespace tallowby::database::dao {

namespace {

constexpr std::string_view kQueueSql =
    "SELECT id, name, sort_index, notes\n"
    "FROM providers\n"
    "WHERE app_type = ?1 AND in_failover_queue = 1\n"
    "ORDER BY COALESCE(sort_index, 999999), id ASC";

Result<FailoverQueueItem> queue_item_from_row(const Row& row) {
  FailoverQueueItem item;
  item.provider_id = TRY(column(read_required_text(row, 0)));
  item.provider_name = TRY(column(read_required_text(row, 1)));
  item.sort_index = TRY(column(read_optional_count(row, 2)));
  item.provider_notes = TRY(column(read_optional_text(row, 3)));
  return item;
}

}  // namespace

const models::RecordDesc<FailoverQueueItem>& record_desc(models::Tag<FailoverQueueItem>) {
  static const auto d =
      models::record<FailoverQueueItem>("FailoverQueueItem")
          .field("providerId", &FailoverQueueItem::provider_id)
          .field("providerName", &FailoverQueueItem::provider_name)
          .field("sortIndex", &FailoverQueueItem::sort_index, models::WriteAlways{})
          .field("providerNotes", &FailoverQueueItem::provider_notes);
  return d;
}

Result<std::vector<FailoverQueueItem>> failover_queue_items(Connection& conn, models::AppType app) {
  auto items = conn.query_map(kQueueSql, {models::app_type_id(app)}, queue_item_from_row);
  if (!items) {
    return fail(as_database_error(std::move(items.error())));
  }
  return std::move(*items);
}

Result<std::vector<FailoverQueueItem>> get_failover_queue(const Database& db, models::AppType app) {
  auto guard = TRY(db.lock_conn());
  return failover_queue_items(*guard, app);
}

Status set_failover_queued(const Database& db, models::AppType app, std::string_view provider_id) {
  auto guard = TRY(db.lock_conn());
  auto st =
      guard->execute("UPDATE providers SET in_failover_queue = 1 WHERE id = ?1 AND app_type = ?2",
                     {provider_id, models::app_type_id(app)});
  if (!st) {
    return fail(as_database_error(std::move(st.error())));
  }
  return {};
}

Status remove_from_failover_queue(const Database& db, models::AppType app,
                                  std::string_view provider_id) {
  auto guard = TRY(db.lock_conn());
  const std::string_view app_id = models::app_type_id(app);
  if (auto st = guard->execute(
          "UPDATE providers SET in_failover_queue = 0 WHERE id = ?1 AND app_type = ?2",
          {provider_id, app_id});
      !st) {
    return fail(as_database_error(std::move(st.error())));
  }
  if (auto st =
          guard->execute("DELETE FROM provider_health WHERE provider_id = ?1 AND app_type = ?2",
                         {provider_id, app_id});
      !st) {
    return fail(as_database_error(std::move(st.error())));
  }
  TLOG_INFO(kFailoverLogTarget, "已从故障转移队列移除供应商 {} ({}), 并清除其健康状态", provider_id,
            app_id);
  return {};
}

Result<std::vector<models::Provider>> failover_queue_providers(Connection& conn,
                                                               models::AppType app) {
  ProviderListing listing = TRY(query_providers(conn, app, true));
  auto readable = log_skipped_rows("故障转移队列", std::move(listing));
  std::vector<models::Provider> out;
  out.reserve(readable.size());
  for (auto& [id, provider] : readable) {
    out.push_back(std::move(provider));
  }
  return out;
}

Result<std::int64_t> read_data_version(Connection& conn) {
  return conn.query_i64("PRAGMA main.data_version");
}

}  // namespace tallowby::database::dao

TALLOWBY_RECORD_INSTANTIATE(::tallowby::database::dao::FailoverQueueItem);
