#pragma once
// Cached and asynchronous access to the proxy configuration: the per-tool configuration and
// pricing source read through caches 1 and 2 of the database handle (an unchanged row costs no
// database access), and the asynchronous forms of the blocking proxy-table reads, run on the
// runtime's blocking pool. A worker that ends abnormally is "Database worker failed: {}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "database/dao/live_backups.hpp"
#include "database/dao/provider_health.hpp"
#include "models/app_type.hpp"
#include "models/proxy_config_records.hpp"
#include "models/rewrite_settings.hpp"

namespace tallowby::database {
class Database;
struct DatabaseCaches;
}  // namespace tallowby::database

namespace tallowby::database::dao {

// What the proxy server needs of the global settings.
struct ProxyServerSettings {
  std::string listen_address;
  std::uint16_t listen_port = 0;
  bool enable_logging = true;
  friend bool operator==(const ProxyServerSettings&, const ProxyServerSettings&) = default;
};

// Blocking read-through of cache 1 (key: the tool id).
Result<models::AppProxyConfig> read_through_app_proxy_config(const Database& db,
                                                             models::AppType app);
// A copy of cache 1's current entry for the tool id, or none. Never loads.
std::optional<models::AppProxyConfig> lookup_app_proxy_config_cache(const DatabaseCaches& caches,
                                                                    std::string_view app_id);
// Blocking read-through of cache 2 (key: the tool id); for the request-log writer.
Result<std::string> read_through_pricing_model_source(const Database& db, models::AppType app);

// A cache hit answers at once; a miss reads through on a blocking worker.
awaitable<Result<models::AppProxyConfig>> load_app_proxy_config(Database db, models::AppType app);
// The same for the pricing source (cache 2).
awaitable<Result<std::string>> load_pricing_model_source(Database db, models::AppType app);
awaitable<Status> save_pricing_model_source(Database db, models::AppType app, std::string value);
// The privacy filter's settings on the blocking pool.
awaitable<Result<models::PrivacyFilterConfig>> load_privacy_filter_config(Database db);
awaitable<Status> save_privacy_filter_config(Database db, models::PrivacyFilterConfig config);
awaitable<Result<ProviderHealth>> load_provider_health(Database db, std::string provider_id,
                                                       models::AppType app);
awaitable<Result<models::GlobalProxyConfig>> load_global_proxy_config(Database db);
awaitable<Status> save_global_proxy_config(Database db, models::GlobalProxyConfig config);
awaitable<Result<ProxyServerSettings>> load_global_proxy_config_task(Database db);
awaitable<Result<std::optional<ProxyLiveBackup>>> load_live_backup(Database db,
                                                                   models::AppType app);
awaitable<Result<std::optional<std::string>>> load_global_proxy_url_async(Database db);

}  // namespace tallowby::database::dao
