#include "database/dao/live_backups.hpp"

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "database/database.hpp"

namespace tallowby::database::dao {

Result<std::optional<ProxyLiveBackup>> get_live_backup(const Database& db, models::AppType app) {
  auto guard = TRY(db.lock_conn());
  auto stmt = TRY(guard->prepare(
      "SELECT app_type, original_config, backed_up_at FROM proxy_live_backup WHERE app_type = ?1"));
  TRY_VOID(stmt.bind_all({models::app_type_id(app)}));
  const bool has_row = TRY(stmt.step());
  if (!has_row) {
    return std::optional<ProxyLiveBackup>{};
  }
  const Row row = stmt.row();
  ProxyLiveBackup backup;
  backup.app_type = TRY(row.get_text(0));
  backup.original_config = TRY(row.get_text(1));
  backup.backed_up_at = TRY(row.get_text(2));
  return std::optional<ProxyLiveBackup>(std::move(backup));
}

Status save_live_backup(const Database& db, models::AppType app, std::string_view original_config) {
  {
    auto guard = TRY(db.lock_conn());
    const std::string now = core::format_rfc3339_utc(std::chrono::system_clock::now(), core::UtcSuffix::PlusZero);
    auto stmt = TRY(guard->prepare(
        "INSERT OR REPLACE INTO proxy_live_backup (app_type, original_config, backed_up_at) "
        "VALUES (?1, ?2, ?3)"));
    TRY_VOID(stmt.execute({models::app_type_id(app), original_config, now}));
  }
  TLOG_INFO(kProxyDaoLogTarget, "已备份 {} Live 配置", models::app_type_id(app));
  return {};
}

Status delete_live_backup(const Database& db, models::AppType app) {
  {
    auto guard = TRY(db.lock_conn());
    auto stmt = TRY(guard->prepare("DELETE FROM proxy_live_backup WHERE app_type = ?1"));
    TRY_VOID(stmt.execute({models::app_type_id(app)}));
  }
  TLOG_INFO(kProxyDaoLogTarget, "已删除 {} Live 配置备份", models::app_type_id(app));
  return {};
}

}  // namespace tallowby::database::dao
