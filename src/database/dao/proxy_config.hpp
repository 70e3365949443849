#pragma once
// The `proxy_config` table: one row per tool that can be routed through the local proxy
// ("claude", "codex", "gemini", "grokbuild", "agy") with its switches, retry, time-out and
// circuit-breaker settings and pricing source; every row also carries the proxy server's global
// listen settings, read from the "claude" row. Blocking operations; the cached and asynchronous
// forms are in proxy_config_async.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/proxy_config_records.hpp"

namespace tallowby::database {

class Database;

// The value of cache 1 of the database handle: one tool's configuration as last read.
struct ProxyConfig {
  models::AppProxyConfig config;
};

}  // namespace tallowby::database

namespace tallowby::database::dao {

// Inserts the five default rows where missing (existing rows are left untouched).
Status init_proxy_config_rows(const Database& db);

// The tool's row. A tool without a row gets the default rows inserted and the generic defaults
// returned (the inserted row is read by the next call). A stored integer outside 0..2^31-1 is
// refused, never wrapped into the unsigned field.
Result<models::AppProxyConfig> read_app_proxy_config(const Database& db, models::AppType app);
// The generic defaults for a tool without a row.
models::AppProxyConfig generic_app_proxy_config(models::AppType app);

// Writes the record into the row named by its `app_type` (no row: nothing changes). Advances
// the tool's change counter when the stored automatic-failover switch flips. Values above
// 2^31-1 are refused, since the row could not be read back.
Status update_app_proxy_config(const Database& db, const models::AppProxyConfig& config);

// (enabled, auto_failover_enabled); (false, false) on any failure or without a row.
std::pair<bool, bool> get_proxy_switches(const Database& db, models::AppType app);
Status set_proxy_switches(const Database& db, models::AppType app, bool enabled,
                          bool auto_failover);

// "request" or "response"; a missing row repairs the table and gives "response".
Result<std::string> get_pricing_model_source(const Database& db, models::AppType app);
// The value trimmed must be exactly "request" or "response" (localised error
// "error.invalidPricingMode" otherwise, nothing written). A tool without the proxy capability
// has no row: its value is checked and nothing is written.
Status set_pricing_model_source(const Database& db, models::AppType app, std::string_view value);

Result<models::GlobalProxyConfig> load_global_proxy_config_blocking(const Database& db);
// Writes the global settings into every row.
Status save_global_proxy_config_blocking(const Database& db, const models::GlobalProxyConfig& c);

// The host and port under which tools reach the proxy: the claude row's listen settings
// ("127.0.0.1", 15721 when unreadable), the host replaced by the settings' client host (trimmed;
// a blank one counts as none).
std::pair<std::string, std::uint16_t> get_claude_proxy_address(const Database& db);

}  // namespace tallowby::database::dao
