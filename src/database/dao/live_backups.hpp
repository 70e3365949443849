#pragma once
// Per-tool proxy-takeover backups in `proxy_live_backup`: the tool's live configuration as it
// stood before the proxy took it over. The mode controller's start-up task reads, rewrites and
// deletes them. Blocking; the asynchronous read is `load_live_backup` (proxy_config_async.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/app_type.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::database::dao {

inline constexpr std::string_view kProxyDaoLogTarget = "tallowby_lib::database::dao::proxy";

struct ProxyLiveBackup {
  std::string app_type;
  std::string original_config;  // stored unchanged
  std::string backed_up_at;     // RFC 3339, UTC, "+00:00"
  friend bool operator==(const ProxyLiveBackup&, const ProxyLiveBackup&) = default;
};

Result<std::optional<ProxyLiveBackup>> get_live_backup(const Database& db, models::AppType app);
// Inserts or replaces the tool's backup with the current time.
Status save_live_backup(const Database& db, models::AppType app, std::string_view original_config);
// Also succeeds (and logs) when the tool had no backup.
Status delete_live_backup(const Database& db, models::AppType app);

}  // namespace tallowby::database::dao
