#pragma once
// The device-local settings record `AppSettings`, its nested records and enumerations, and
// their JSON forms. The settings file, `get_settings` and `save_settings` all carry this
// record; settings_store.hpp owns the file and the process-wide copy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/value_members.hpp"
#include "models/record.hpp"
#include "settings/local_migrations.hpp"
#include "settings/visible_apps.hpp"

namespace tallowby::settings {

enum class QoderEdition : std::uint8_t { Global, Cn };
enum class SyncMethod : std::uint8_t { Auto, Symlink, Copy };
enum class SkillStorageLocation : std::uint8_t { Tallowby, Unified };

std::string_view to_string(QoderEdition v);
std::string_view to_string(SyncMethod v);
std::string_view to_string(SkillStorageLocation v);

// `copilotVscode`: Copilot providers mirrored into VS Code model files.
struct SyncSettings {
  bool enabled = false;
  std::vector<std::string> targets;

  friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

// `usageDisplay`: display preferences of the usage views, stored as the interface sends them.
struct UsageDisplaySettings {
  std::optional<std::string> currency;
  std::map<std::string, double> exchange_rates;  // written only when not empty
  std::optional<std::vector<std::string>> sidebar_today_items;
  std::map<std::string, bool> request_log_columns;  // written only when not empty
  std::optional<std::string> trend_chart_type;
  std::optional<std::string> rate_source;
  std::map<std::string, double> auto_exchange_rates;  // written only when not empty
  std::optional<std::int64_t> rate_fetched_at;
  std::optional<std::string> rate_provider;

  friend bool operator==(const UsageDisplaySettings&, const UsageDisplaySettings&) = default;
};

// `codexQuotaProtection`: thresholds in percent of the official Codex usage windows.
struct CodexQuotaProtection {
  bool enabled = true;
  std::uint8_t five_hour_threshold = 95;
  std::uint8_t weekly_threshold = 98;

  friend bool operator==(const CodexQuotaProtection&, const CodexQuotaProtection&) = default;
};

// Last-sync status nested in both sync targets.
struct WebDavSyncStatus {
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_source;
  std::optional<std::string> last_remote_etag;
  std::optional<std::string> last_local_manifest_hash;
  std::optional<std::string> last_remote_manifest_hash;

  friend bool operator==(const WebDavSyncStatus&, const WebDavSyncStatus&) = default;
};

inline constexpr std::string_view kDefaultSyncRemoteRoot = "tallowby-sync";
inline constexpr std::string_view kDefaultSyncProfile = "default";

// `webdavSync`. `password` and `encryptionKey` are secrets: the settings file holds them
// blank, the credential store holds the values.
struct WebDavSyncSettings {
  bool enabled = false;
  bool auto_sync = false;
  std::string base_url;
  std::string username;
  std::string password;
  std::string remote_root{kDefaultSyncRemoteRoot};
  std::string profile{kDefaultSyncProfile};
  std::string encryption_key;
  WebDavSyncStatus status;

  friend bool operator==(const WebDavSyncSettings&, const WebDavSyncSettings&) = default;
};

// `s3Sync`. `secretAccessKey` and `encryptionKey` are secrets, kept like WebDAV's.
struct S3SyncSettings {
  bool enabled = false;
  bool auto_sync = false;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;
  std::string endpoint;
  std::string remote_root{kDefaultSyncRemoteRoot};
  std::string profile{kDefaultSyncProfile};
  std::string preset;
  std::string encryption_key;
  WebDavSyncStatus status;

  friend bool operator==(const S3SyncSettings&, const S3SyncSettings&) = default;
};

struct AppSettings {
  bool show_in_tray = true;
  bool minimize_to_tray_on_close = true;
  bool use_app_window_controls = false;
  bool enable_claude_plugin_integration = false;
  SyncSettings copilot_vscode;
  bool skip_claude_onboarding = false;
  bool launch_on_startup = false;
  bool silent_startup = false;
  bool lightweight_mode = false;
  bool enable_local_proxy = false;
  bool enable_stack_mode = false;
  std::optional<bool> proxy_confirmed;
  std::optional<bool> usage_confirmed;
  std::optional<std::uint32_t> usage_dashboard_refresh_interval_ms;
  std::optional<UsageDisplaySettings> usage_display;
  bool session_auto_sync_enabled = true;
  bool session_content_search_enabled = false;
  bool enable_failover_toggle = false;
  bool show_profile_switcher = false;
  bool show_provider_search = true;
  bool check_tool_updates_on_startup = false;
  bool auto_update_enabled = false;
  bool native_tray_menu = false;
  bool preserve_codex_official_auth_on_switch = false;
  CodexQuotaProtection codex_quota_protection;
  bool codex_proxy_without_official_login = false;
  bool unify_codex_session_history = false;
  std::optional<bool> unify_codex_migrate_existing;
  bool codex_stack_classic_tools = true;
  std::optional<std::string> codex_stack_subagent_model;
  std::optional<std::string> codex_stack_subagent_reasoning_effort;
  std::optional<std::string> codex_stack_auto_review_model;
  std::optional<bool> failover_confirmed;
  std::optional<bool> first_run_notice_confirmed;
  std::optional<bool> onboarding_tour_seen;
  std::optional<bool> new_layout_notice_confirmed;
  std::optional<std::string> whats_new_seen_version;
  std::optional<bool> common_config_confirmed;
  std::optional<std::string> language;
  std::optional<QoderEdition> qoder_edition;
  std::optional<std::string> quota_display;
  bool official_quota_manual_only = false;  // written only when true
  std::optional<VisibleApps> visible_apps;
  std::optional<std::vector<std::string>> app_order;
  // Configuration-directory overrides.
  std::optional<std::string> claude_config_dir;
  std::optional<std::string> claude_desktop_config_dir;
  std::optional<std::string> codex_config_dir;
  std::optional<std::string> gemini_config_dir;
  std::optional<std::string> grok_config_dir;
  std::optional<std::string> opencode_config_dir;
  std::optional<std::string> openclaw_config_dir;
  std::optional<std::string> hermes_config_dir;
  std::optional<std::string> pi_config_dir;
  std::optional<std::string> mcode_config_dir;
  std::optional<std::string> kimi_config_dir;
  std::optional<std::string> omp_config_dir;
  std::optional<std::string> dsh_config_dir;
  std::optional<std::string> agy_config_dir;
  std::optional<std::string> copilot_config_dir;
  std::optional<std::string> workbuddy_config_dir;
  std::optional<std::string> codebuddy_config_dir;
  std::optional<std::string> zcode_config_dir;
  std::optional<std::string> qoder_config_dir;
  std::optional<std::string> qoder_cn_config_dir;
  // Device-local current providers.
  std::optional<std::string> current_provider_claude;
  std::optional<std::string> current_provider_claude_desktop;
  std::optional<std::string> current_provider_codex;
  std::optional<std::string> current_provider_gemini;
  std::optional<std::string> current_provider_grokbuild;
  std::optional<std::string> current_provider_opencode;
  std::optional<std::string> current_provider_openclaw;
  std::optional<std::string> current_provider_hermes;
  std::optional<std::string> current_provider_agy;
  std::optional<std::string> current_provider_copilot;
  std::optional<std::string> current_provider_zcode;
  std::optional<std::string> proxy_client_host;
  SyncMethod skill_sync_method = SyncMethod::Auto;
  SkillStorageLocation skill_storage_location = SkillStorageLocation::Tallowby;
  std::optional<WebDavSyncSettings> webdav_sync;
  std::optional<S3SyncSettings> s3_sync;
  std::optional<json::Value> webdav_backup;
  std::optional<std::uint32_t> backup_interval_hours;
  std::optional<std::uint32_t> backup_retain_count;
  std::optional<std::uint32_t> backup_max_total_mb;
  std::optional<std::string> preferred_terminal;
  std::optional<LocalMigrations> local_migrations;

  // Copy, move and destruction: defined once, in settings.cpp (core/value_members.hpp).
  TALLOWBY_VALUE_MEMBERS(AppSettings);

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Record descriptors: every record here is read and written through the record framework
// (models::from_text / from_value / to_value / to_pretty / to_compact).
const models::RecordDesc<SyncSettings>& record_desc(models::Tag<SyncSettings>);
const models::RecordDesc<UsageDisplaySettings>& record_desc(models::Tag<UsageDisplaySettings>);
const models::RecordDesc<CodexQuotaProtection>& record_desc(models::Tag<CodexQuotaProtection>);
const models::RecordDesc<WebDavSyncStatus>& record_desc(models::Tag<WebDavSyncStatus>);
const models::RecordDesc<WebDavSyncSettings>& record_desc(models::Tag<WebDavSyncSettings>);
const models::RecordDesc<S3SyncSettings>& record_desc(models::Tag<S3SyncSettings>);
const models::RecordDesc<AppSettings>& record_desc(models::Tag<AppSettings>);
const models::EnumDesc<QoderEdition>& enum_desc(models::Tag<QoderEdition>);
const models::EnumDesc<SyncMethod>& enum_desc(models::Tag<SyncMethod>);
const models::EnumDesc<SkillStorageLocation>& enum_desc(models::Tag<SkillStorageLocation>);

// Shorthands for the settings record itself.
models::ReadResult<AppSettings> app_settings_from_text(std::string_view text);
models::ReadResult<AppSettings> app_settings_from_value(const json::Value& value);
// Pretty form: the settings file's content. Compact form: what the interface receives.
std::string app_settings_to_pretty(const AppSettings& settings);
std::string app_settings_to_compact(const AppSettings& settings);

inline constexpr std::string_view kQuotaThresholdMessage =
    "Codex quota protection thresholds must be integers from 1 to 99";

// The check that a settings update runs first: both thresholds within 1..99, whatever
// `enabled` says.
Status validate_settings(const AppSettings& settings);
// The same check of the quota protection alone.
Status validate_codex_quota_protection(const CodexQuotaProtection& protection);

}  // namespace tallowby::settings

TALLOWBY_RECORD_EXTERN(::tallowby::settings::SyncSettings);
TALLOWBY_RECORD_EXTERN(::tallowby::settings::UsageDisplaySettings);
TALLOWBY_RECORD_EXTERN(::tallowby::settings::CodexQuotaProtection);
TALLOWBY_RECORD_EXTERN(::tallowby::settings::WebDavSyncStatus);
TALLOWBY_RECORD_EXTERN(::tallowby::settings::WebDavSyncSettings);
TALLOWBY_RECORD_EXTERN(::tallowby::settings::S3SyncSettings);
TALLOWBY_RECORD_EXTERN(::tallowby::settings::AppSettings);
TALLOWBY_RECORD_EXTERN(::tallowby::settings::QoderEdition);
TALLOWBY_RECORD_EXTERN(::tallowby::settings::SyncMethod);
TALLOWBY_RECORD_EXTERN(::tallowby::settings::SkillStorageLocation);
