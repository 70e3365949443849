#pragma once
// The key-value `settings` table: generic reads and writes of one key, the flag convention
// ("true" when set, cleared by deleting the row), the cached reads of the request-rewriting
// configurations, the typed JSON records kept under fixed keys and the per-tool keys of the
// common configuration snippet and of the current profile. Each operation holds the connection
// lock for one statement.

#include <optional>
#include <string>
#include <string_view>

#include "core/log_config.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/copilot_optimizer.hpp"
#include "models/rewrite_settings.hpp"

namespace tallowby::database {
class Database;
class Connection;
}  // namespace tallowby::database

namespace tallowby::database::dao {

inline constexpr std::string_view kLogConfigKey = "log_config";
inline constexpr std::string_view kOptimizerConfigKey = "optimizer_config";
inline constexpr std::string_view kRectifierConfigKey = "rectifier_config";
inline constexpr std::string_view kPrivacyFilterConfigKey = "privacy_filter_config";
inline constexpr std::string_view kCopilotOptimizerConfigKey = "copilot_optimizer_config";
inline constexpr std::string_view kGlobalProxyUrlKey = "global_proxy_url";
inline constexpr std::string_view kLegacyCommonConfigMigratedKey =
    "common_config_legacy_migrated_v1";
inline constexpr std::string_view kDefaultSkillReposInitializedKey =
    "default_skill_repos_initialized";
inline constexpr std::string_view kOfficialProvidersSeededKey = "official_providers_seeded";
inline constexpr std::string_view kSkillsMigrationPendingKey = "skills_ssot_migration_pending";
inline constexpr std::string_view kSkillsMigrationSnapshotKey = "skills_ssot_migration_snapshot";
inline constexpr std::string_view kFlagTrue = "true";

// --- generic operations ------------------------------------------------------------------

// The value, or none when the key has no row. A NULL value fails the read.
Result<std::optional<std::string>> get_setting(const Database& db, std::string_view key);
// Same on a connection the caller already holds.
Result<std::optional<std::string>> get_setting_on(Connection& conn, std::string_view key);
// Inserts or replaces the row.
Status set_setting(const Database& db, std::string_view key, std::string_view value);
Status set_setting_on(Connection& conn, std::string_view key, std::string_view value);
// Deletes the row; an absent key is no error.
Status delete_setting(const Database& db, std::string_view key);

// Through the settings cache for the four request-rewriting keys, else `get_setting`.
Result<std::optional<std::string>> get_setting_cached(const Database& db, std::string_view key);
// True only for the exact values "true" and "1"; false when absent.
Result<bool> get_flag_setting(const Database& db, std::string_view key);

// --- typed records -----------------------------------------------------------------------

Result<core::LogConfig> get_log_config(const Database& db);
Status set_log_config(const Database& db, const core::LogConfig& config);
Result<models::OptimizerConfig> get_optimizer_config(const Database& db);
Status set_optimizer_config(const Database& db, const models::OptimizerConfig& config);
Result<models::RectifierConfig> get_rectifier_config(const Database& db);
Status set_rectifier_config(const Database& db, const models::RectifierConfig& config);
Result<models::PrivacyFilterConfig> get_privacy_filter_config(const Database& db);
Status set_privacy_filter_config(const Database& db, const models::PrivacyFilterConfig& config);
// Nothing in the program writes this key; its default applies unless an imported database
// brought a value.
Result<models::CopilotOptimizerConfig> get_copilot_optimizer_config(const Database& db);

// Stores the URL trimmed of Unicode white space; none or a blank text deletes the key.
Status set_global_proxy_url(const Database& db, std::optional<std::string_view> url);
// The stored outbound proxy URL (the blocking body of the asynchronous read).
Result<std::optional<std::string>> load_global_proxy_url(const Database& db);

// --- per-tool keys -----------------------------------------------------------------------

Result<std::optional<std::string>> get_common_config(const Database& db, models::AppType app);
// Stores the snippet, or deletes the key when none is given.
Status set_common_config(const Database& db, models::AppType app,
                         std::optional<std::string_view> snippet);
// true writes the "<key>_cleared" flag, false deletes it.
Status set_common_config_cleared(const Database& db, models::AppType app, bool cleared);
// True only for the exact value "true".
Result<bool> is_common_config_cleared(const Database& db, models::AppType app);
// True when the tool has no stored snippet and its cleared flag is not set.
Result<bool> common_config_unset(const Database& db, models::AppType app);
Result<bool> is_legacy_common_config_migrated(const Database& db);
Status set_legacy_common_config_migrated(const Database& db, bool migrated);

Result<std::optional<std::string>> get_current_profile_id(const Database& db,
                                                          std::string_view scope);
// Stores the id, or deletes the key when none is given.
Status set_current_profile_id(const Database& db, std::string_view scope,
                              std::optional<std::string_view> profile_id);

// --- start-up ----------------------------------------------------------------------------

// Applies the stored log configuration to the process-wide maximum level: its level on
// success ("已加载日志配置: ..."), info with a warning when it cannot be read.
void apply_stored_log_config(const Database& db);

}  // namespace tallowby::database::dao
