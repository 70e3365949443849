#include "database/dao/settings_keys.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/database.hpp"
#include "models/record.hpp"

namespace tallowby::database::dao {

namespace {

constexpr std::string_view kSelectSql = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kUpsertSql =
    "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";
constexpr std::string_view kDeleteSql = "DELETE FROM settings WHERE key = ?1";

bool is_cached_key(std::string_view key) {
  return key == kOptimizerConfigKey || key == kRectifierConfigKey ||
         key == kPrivacyFilterConfigKey || key == kCopilotOptimizerConfigKey;
}

std::string common_config_key(models::AppType app) {
  return fmt::format("common_config_{}", models::app_type_id(app));
}
std::string common_config_cleared_key(models::AppType app) {
  return fmt::format("common_config_{}_cleared", models::app_type_id(app));
}
std::string current_profile_key(std::string_view scope) {
  return fmt::format("current_profile_id_{}", scope);
}

// Reads a JSON-valued record: absent gives the default, unreadable text fails with `message`.
template <class T>
Result<T> read_record(const std::optional<std::string>& stored, std::string_view message) {
  if (!stored) {
    return T{};
  }
  auto r = models::from_text<T>(*stored);
  if (!r) {
    return fail(AppError::database(fmt::format(fmt::runtime(message), r.error().display())));
  }
  return std::move(*r);
}

template <class T>
Status write_record(const Database& db, std::string_view key, const T& value,
                    std::string_view message) {
  std::string text;
  try {
    text.reserve(128);
    text = models::to_compact(value);
  } catch (const std::exception& e) {
    return fail(AppError::database(fmt::format(fmt::runtime(message), e.what())));
  }
  return set_setting(db, key, text);
}

Status set_or_delete_flag(const Database& db, std::string_view key, bool set) {
  return set ? set_setting(db, key, kFlagTrue) : delete_setting(db, key);
}

}  // namespace

Result<std::optional<std::string>> get_setting_on(Connection& conn, std::string_view key) {
  return conn.query_row_optional(kSelectSql, {key}, [](const Row& row) { return row.get_text(0); });
}

Result<std::optional<std::string>> get_setting(const Database& db, std::string_view key) {
  auto guard = TRY(db.lock_conn());
  return get_setting_on(*guard, key);
}

Status set_setting_on(Connection& conn, std::string_view key, std::string_view value) {
  auto stmt = TRY(conn.prepare(kUpsertSql));
  TRY_VOID(stmt.execute({key, value}));
  return {};
}

Status set_setting(const Database& db, std::string_view key, std::string_view value) {
  auto guard = TRY(db.lock_conn());
  return set_setting_on(*guard, key, value);
}

Status delete_setting(const Database& db, std::string_view key) {
  auto guard = TRY(db.lock_conn());
  auto stmt = TRY(guard->prepare(kDeleteSql));
  TRY_VOID(stmt.execute({key}));
  return {};
}

Result<std::optional<std::string>> get_setting_cached(const Database& db, std::string_view key) {
  if (!is_cached_key(key)) {
    return get_setting(db, key);
  }
  // Cache 3 holds the row's text as a JSON string, or a null pointer for an absent key.
  using Entry = std::shared_ptr<const json::Value>;
  auto entry = TRY(db.caches().settings.get_or_load(key, [&]() -> Result<Entry> {
    auto value = TRY(get_setting(db, key));
    if (!value) {
      return Entry{};
    }
    return std::make_shared<const json::Value>(std::move(*value));
  }));
  if (!entry) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(entry->get<std::string>());
}

Result<bool> get_flag_setting(const Database& db, std::string_view key) {
  auto value = TRY(get_setting_cached(db, key));
  return value && (*value == "true" || *value == "1");
}

Result<core::LogConfig> get_log_config(const Database& db) {
  auto stored = TRY(get_setting(db, kLogConfigKey));
  return read_record<core::LogConfig>(stored, "解析日志配置失败: {}");
}

Status set_log_config(const Database& db, const core::LogConfig& config) {
  return write_record(db, kLogConfigKey, config, "序列化日志配置失败: {}");
}

Result<models::OptimizerConfig> get_optimizer_config(const Database& db) {
  auto stored = TRY(get_setting_cached(db, kOptimizerConfigKey));
  return read_record<models::OptimizerConfig>(stored, "解析优化器配置失败: {}");
}

Status set_optimizer_config(const Database& db, const models::OptimizerConfig& config) {
  return write_record(db, kOptimizerConfigKey, config, "序列化优化器配置失败: {}");
}

Result<models::RectifierConfig> get_rectifier_config(const Database& db) {
  auto stored = TRY(get_setting_cached(db, kRectifierConfigKey));
  return read_record<models::RectifierConfig>(stored, "解析整流器配置失败: {}");
}

Status set_rectifier_config(const Database& db, const models::RectifierConfig& config) {
  return write_record(db, kRectifierConfigKey, config, "序列化整流器配置失败: {}");
}

Result<models::PrivacyFilterConfig> get_privacy_filter_config(const Database& db) {
  auto stored = TRY(get_setting_cached(db, kPrivacyFilterConfigKey));
  return read_record<models::PrivacyFilterConfig>(stored, "解析隐私过滤器配置失败: {}");
}

Status set_privacy_filter_config(const Database& db, const models::PrivacyFilterConfig& config) {
  return write_record(db, kPrivacyFilterConfigKey, config, "序列化隐私过滤器配置失败: {}");
}

Result<models::CopilotOptimizerConfig> get_copilot_optimizer_config(const Database& db) {
  auto stored = TRY(get_setting_cached(db, kCopilotOptimizerConfigKey));
  auto config = models::copilot_optimizer_config_from_row(stored);
  if (!config) {
    // The record reader words the failure; it is reported as a database failure here.
    return fail(AppError::database(config.error().text));
  }
  return std::move(*config);
}

Status set_global_proxy_url(const Database& db, std::optional<std::string_view> url) {
  if (url) {
    const std::string_view trimmed = core::trim_white_space(*url);
    if (!trimmed.empty()) {
      return set_setting(db, kGlobalProxyUrlKey, trimmed);
    }
  }
  return delete_setting(db, kGlobalProxyUrlKey);
}

Result<std::optional<std::string>> load_global_proxy_url(const Database& db) {
  return get_setting_cached(db, kGlobalProxyUrlKey);
}

Result<std::optional<std::string>> get_common_config(const Database& db, models::AppType app) {
  return get_setting_cached(db, common_config_key(app));
}

Status set_common_config(const Database& db, models::AppType app,
                         std::optional<std::string_view> snippet) {
  if (snippet) {
    return set_setting(db, common_config_key(app), *snippet);
  }
  return delete_setting(db, common_config_key(app));
}

Status set_common_config_cleared(const Database& db, models::AppType app, bool cleared) {
  return set_or_delete_flag(db, common_config_cleared_key(app), cleared);
}

Result<bool> is_common_config_cleared(const Database& db, models::AppType app) {
  auto value = TRY(get_setting_cached(db, common_config_cleared_key(app)));
  return value && *value == kFlagTrue;
}

Result<bool> common_config_unset(const Database& db, models::AppType app) {
  auto snippet = TRY(get_common_config(db, app));
  if (snippet) {
    return false;
  }
  const bool cleared = TRY(is_common_config_cleared(db, app));
  return !cleared;
}

Result<bool> is_legacy_common_config_migrated(const Database& db) {
  auto value = TRY(get_setting(db, kLegacyCommonConfigMigratedKey));
  return value && *value == kFlagTrue;
}

Status set_legacy_common_config_migrated(const Database& db, bool migrated) {
  return set_or_delete_flag(db, kLegacyCommonConfigMigratedKey, migrated);
}

Result<std::optional<std::string>> get_current_profile_id(const Database& db,
                                                          std::string_view scope) {
  return get_setting_cached(db, current_profile_key(scope));
}

Status set_current_profile_id(const Database& db, std::string_view scope,
                              std::optional<std::string_view> profile_id) {
  if (profile_id) {
    return set_setting(db, current_profile_key(scope), *profile_id);
  }
  return delete_setting(db, current_profile_key(scope));
}

void apply_stored_log_config(const Database& db) {
  auto config = get_log_config(db);
  if (config) {
    log::set_max_level(core::log_level_filter(*config));
    TLOG_INFO("tallowby_lib", "已加载日志配置: enabled={}, level={}", config->enabled,
              config->level);
  } else {
    log::set_max_level(log::Level::Info);
    TLOG_WARN("tallowby_lib", "读取日志配置失败，已回退到 info: {}", config.error().display());
  }
}

}  // namespace tallowby::database::dao
