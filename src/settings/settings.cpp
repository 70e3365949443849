#include "settings/settings.hpp"

#include "models/record_impl.hpp"

namespace tallowby::settings {

namespace {

constexpr models::UseDefault U{};
constexpr models::DefaultNone N{};

template <class M>
auto not_empty() {
  return models::WriteIf{[](const M& m) { return !m.empty(); }};
}

}  // namespace

TALLOWBY_VALUE_MEMBERS_DEFAULT(AppSettings);

std::string_view to_string(QoderEdition v) { return v == QoderEdition::Cn ? "cn" : "global"; }

std::string_view to_string(SyncMethod v) {
  switch (v) {
    case SyncMethod::Symlink:
      return "symlink";
    case SyncMethod::Copy:
      return "copy";
    case SyncMethod::Auto:
      break;
  }
  return "auto";
}

std::string_view to_string(SkillStorageLocation v) {
  return v == SkillStorageLocation::Unified ? "unified" : "tallowby";
}

const models::EnumDesc<QoderEdition>& enum_desc(models::Tag<QoderEdition>) {
  static const auto d = models::enumeration<QoderEdition>(
      "QoderEdition", {{QoderEdition::Global, "global"}, {QoderEdition::Cn, "cn"}});
  return d;
}

const models::EnumDesc<SyncMethod>& enum_desc(models::Tag<SyncMethod>) {
  static const auto d = models::enumeration<SyncMethod>(
      "SyncMethod",
      {{SyncMethod::Auto, "auto"}, {SyncMethod::Symlink, "symlink"}, {SyncMethod::Copy, "copy"}});
  return d;
}

const models::EnumDesc<SkillStorageLocation>& enum_desc(models::Tag<SkillStorageLocation>) {
  static const auto d = models::enumeration<SkillStorageLocation>(
      "SkillStorageLocation",
      {{SkillStorageLocation::Tallowby, "tallowby"}, {SkillStorageLocation::Unified, "unified"}});
  return d;
}

const models::RecordDesc<SyncSettings>& record_desc(models::Tag<SyncSettings>) {
  static const auto d = models::record<SyncSettings>("SyncSettings")
                            .field("enabled", &SyncSettings::enabled, U)
                            .field("targets", &SyncSettings::targets, U);
  return d;
}

const models::RecordDesc<UsageDisplaySettings>& record_desc(models::Tag<UsageDisplaySettings>) {
  using R = UsageDisplaySettings;
  using Rates = std::map<std::string, double>;
  static const auto d =
      models::record<R>("UsageDisplaySettings")
          .field("currency", &R::currency, N)
          .field("exchangeRates", &R::exchange_rates, U, not_empty<Rates>())
          .field("sidebarTodayItems", &R::sidebar_today_items, N)
          .field("requestLogColumns", &R::request_log_columns, U,
                 not_empty<std::map<std::string, bool>>())
          .field("trendChartType", &R::trend_chart_type, N)
          .field("rateSource", &R::rate_source, N)
          .field("autoExchangeRates", &R::auto_exchange_rates, U, not_empty<Rates>())
          .field("rateFetchedAt", &R::rate_fetched_at, N)
          .field("rateProvider", &R::rate_provider, N);
  return d;
}

const models::RecordDesc<CodexQuotaProtection>& record_desc(models::Tag<CodexQuotaProtection>) {
  using R = CodexQuotaProtection;
  static const auto d = models::record<R>("CodexQuotaProtection")
                            .field("enabled", &R::enabled, U)
                            .field("fiveHourThreshold", &R::five_hour_threshold, U)
                            .field("weeklyThreshold", &R::weekly_threshold, U);
  return d;
}

const models::RecordDesc<WebDavSyncStatus>& record_desc(models::Tag<WebDavSyncStatus>) {
  using R = WebDavSyncStatus;
  static const auto d = models::record<R>("WebDavSyncStatus")
                            .field("lastSyncAt", &R::last_sync_at, N)
                            .field("lastError", &R::last_error, N)
                            .field("lastErrorSource", &R::last_error_source, N)
                            .field("lastRemoteEtag", &R::last_remote_etag, N)
                            .field("lastLocalManifestHash", &R::last_local_manifest_hash, N)
                            .field("lastRemoteManifestHash", &R::last_remote_manifest_hash, N);
  return d;
}

const models::RecordDesc<WebDavSyncSettings>& record_desc(models::Tag<WebDavSyncSettings>) {
  using R = WebDavSyncSettings;
  static const auto d = models::record<R>("WebDavSyncSettings")
                            .field("enabled", &R::enabled, U)
                            .field("autoSync", &R::auto_sync, U)
                            .field("baseUrl", &R::base_url, U)
                            .field("username", &R::username, U)
                            .field("password", &R::password, U)
                            .field("remoteRoot", &R::remote_root, U)
                            .field("profile", &R::profile, U)
                            .field("encryptionKey", &R::encryption_key, U)
                            .field("status", &R::status, U);
  return d;
}

const models::RecordDesc<S3SyncSettings>& record_desc(models::Tag<S3SyncSettings>) {
  using R = S3SyncSettings;
  static const auto d = models::record<R>("S3SyncSettings")
                            .field("enabled", &R::enabled, U)
                            .field("autoSync", &R::auto_sync, U)
                            .field("region", &R::region, U)
                            .field("bucket", &R::bucket, U)
                            .field("accessKeyId", &R::access_key_id, U)
                            .field("secretAccessKey", &R::secret_access_key, U)
                            .field("endpoint", &R::endpoint, U)
                            .field("remoteRoot", &R::remote_root, U)
                            .field("profile", &R::profile, U)
                            .field("preset", &R::preset, U)
                            .field("encryptionKey", &R::encryption_key, U)
                            .field("status", &R::status, U);
  return d;
}

const models::RecordDesc<AppSettings>& record_desc(models::Tag<AppSettings>) {
  using S = AppSettings;
  static const auto d =
      models::record<S>("AppSettings")
          .field("showInTray", &S::show_in_tray, U)
          .field("minimizeToTrayOnClose", &S::minimize_to_tray_on_close, U)
          .field("useAppWindowControls", &S::use_app_window_controls, U)
          .field("enableClaudePluginIntegration", &S::enable_claude_plugin_integration, U)
          .field("copilotVscode", &S::copilot_vscode, U)
          .field("skipClaudeOnboarding", &S::skip_claude_onboarding, U)
          .field("launchOnStartup", &S::launch_on_startup, U)
          .field("silentStartup", &S::silent_startup, U)
          .field("lightweightMode", &S::lightweight_mode, U)
          .field("enableLocalProxy", &S::enable_local_proxy, U)
          .field("enableStackMode", &S::enable_stack_mode, U)
          .field("proxyConfirmed", &S::proxy_confirmed, N)
          .field("usageConfirmed", &S::usage_confirmed, N)
          .field("usageDashboardRefreshIntervalMs", &S::usage_dashboard_refresh_interval_ms, N)
          .field("usageDisplay", &S::usage_display, N)
          .field("sessionAutoSyncEnabled", &S::session_auto_sync_enabled, U)
          .field("sessionContentSearchEnabled", &S::session_content_search_enabled, U)
          .field("enableFailoverToggle", &S::enable_failover_toggle, U)
          .field("showProfileSwitcher", &S::show_profile_switcher, U)
          .field("showProviderSearch", &S::show_provider_search, U)
          .field("checkToolUpdatesOnStartup", &S::check_tool_updates_on_startup, U)
          .field("autoUpdateEnabled", &S::auto_update_enabled, U)
          .field("nativeTrayMenu", &S::native_tray_menu, U)
          .field("preserveCodexOfficialAuthOnSwitch", &S::preserve_codex_official_auth_on_switch, U)
          .field("codexQuotaProtection", &S::codex_quota_protection, U)
          .field("codexProxyWithoutOfficialLogin", &S::codex_proxy_without_official_login, U)
          .field("unifyCodexSessionHistory", &S::unify_codex_session_history, U)
          .field("unifyCodexMigrateExisting", &S::unify_codex_migrate_existing, N)
          .field("codexStackClassicTools", &S::codex_stack_classic_tools, U)
          .field("codexStackSubagentModel", &S::codex_stack_subagent_model, N)
          .field("codexStackSubagentReasoningEffort", &S::codex_stack_subagent_reasoning_effort, N)
          .field("codexStackAutoReviewModel", &S::codex_stack_auto_review_model, N)
          .field("failoverConfirmed", &S::failover_confirmed, N)
          .field("firstRunNoticeConfirmed", &S::first_run_notice_confirmed, N)
          .field("onboardingTourSeen", &S::onboarding_tour_seen, N)
          .field("newLayoutNoticeConfirmed", &S::new_layout_notice_confirmed, N)
          .field("whatsNewSeenVersion", &S::whats_new_seen_version, N)
          .field("commonConfigConfirmed", &S::common_config_confirmed, N)
          .field("language", &S::language, N)
          .field("qoderEdition", &S::qoder_edition, N)
          .field("quotaDisplay", &S::quota_display, N)
          .field("officialQuotaManualOnly", &S::official_quota_manual_only, U,
                 models::WriteWhenTrue{})
          .field("visibleApps", &S::visible_apps, N)
          .field("appOrder", &S::app_order, N)
          .field("claudeConfigDir", &S::claude_config_dir, N)
          .field("claudeDesktopConfigDir", &S::claude_desktop_config_dir, N)
          .field("codexConfigDir", &S::codex_config_dir, N)
          .field("geminiConfigDir", &S::gemini_config_dir, N)
          .field("grokConfigDir", &S::grok_config_dir, N)
          .field("opencodeConfigDir", &S::opencode_config_dir, N)
          .field("openclawConfigDir", &S::openclaw_config_dir, N)
          .field("hermesConfigDir", &S::hermes_config_dir, N)
          .field("piConfigDir", &S::pi_config_dir, N)
          .field("mcodeConfigDir", &S::mcode_config_dir, N)
          .field("kimiConfigDir", &S::kimi_config_dir, N)
          .field("ompConfigDir", &S::omp_config_dir, N)
          .field("dshConfigDir", &S::dsh_config_dir, N)
          .field("agyConfigDir", &S::agy_config_dir, N)
          .field("copilotConfigDir", &S::copilot_config_dir, N)
          .field("workbuddyConfigDir", &S::workbuddy_config_dir, N)
          .field("codebuddyConfigDir", &S::codebuddy_config_dir, N)
          .field("zcodeConfigDir", &S::zcode_config_dir, N)
          .field("qoderConfigDir", &S::qoder_config_dir, N)
          .field("qoderCnConfigDir", &S::qoder_cn_config_dir, N)
          .field("currentProviderClaude", &S::current_provider_claude, N)
          .field("currentProviderClaudeDesktop", &S::current_provider_claude_desktop, N)
          .field("currentProviderCodex", &S::current_provider_codex, N)
          .field("currentProviderGemini", &S::current_provider_gemini, N)
          .field("currentProviderGrokbuild", &S::current_provider_grokbuild, N)
          .field("currentProviderOpencode", &S::current_provider_opencode, N)
          .field("currentProviderOpenclaw", &S::current_provider_openclaw, N)
          .field("currentProviderHermes", &S::current_provider_hermes, N)
          .field("currentProviderAgy", &S::current_provider_agy, N)
          .field("currentProviderCopilot", &S::current_provider_copilot, N)
          .field("currentProviderZcode", &S::current_provider_zcode, N)
          .field("proxyClientHost", &S::proxy_client_host, N)
          .field("skillSyncMethod", &S::skill_sync_method, U)
          .field("skillStorageLocation", &S::skill_storage_location, U)
          .field("webdavSync", &S::webdav_sync, N)
          .field("s3Sync", &S::s3_sync, N)
          .field("webdavBackup", &S::webdav_backup, N)
          .field("backupIntervalHours", &S::backup_interval_hours, N)
          .field("backupRetainCount", &S::backup_retain_count, N)
          .field("backupMaxTotalMb", &S::backup_max_total_mb, N)
          .field("preferredTerminal", &S::preferred_terminal, N)
          .field("localMigrations", &S::local_migrations, N);
  return d;
}

models::ReadResult<AppSettings> app_settings_from_text(std::string_view text) {
  return models::from_text<AppSettings>(text);
}

models::ReadResult<AppSettings> app_settings_from_value(const json::Value& value) {
  return models::from_value<AppSettings>(value);
}

std::string app_settings_to_pretty(const AppSettings& settings) {
  return models::to_pretty(settings);
}

std::string app_settings_to_compact(const AppSettings& settings) {
  return models::to_compact(settings);
}

Status validate_codex_quota_protection(const CodexQuotaProtection& q) {
  auto in_range = [](std::uint8_t v) { return v >= 1 && v <= 99; };
  if (!in_range(q.five_hour_threshold) || !in_range(q.weekly_threshold)) {
    return fail(AppError::config(std::string(kQuotaThresholdMessage)));
  }
  return {};
}

Status validate_settings(const AppSettings& settings) {
  return validate_codex_quota_protection(settings.codex_quota_protection);
}

}  // namespace tallowby::settings

TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::QoderEdition);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::SyncMethod);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::SkillStorageLocation);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::SyncSettings);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::UsageDisplaySettings);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::CodexQuotaProtection);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::WebDavSyncStatus);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::WebDavSyncSettings);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::S3SyncSettings);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::settings::AppSettings);
