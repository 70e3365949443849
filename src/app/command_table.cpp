/*
 * Maps command names to their handlers through one table built at compile time. Each entry comes
 * from one of three small builders, which bind a handler and its argument names into a runner and
 * fix how the command is run. The table is constant data, so no registration or start-up order is
 * needed before a lookup, and threads can read it without a lock. Compile-time checks hold the
 * counts, the name order and the pairing of kind and handler, so a bad entry stops the build.
 * Lookup by name depends on that order, and the full listing hands out the same entries.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <array>

#include "app/mode_commands.hpp"
#include "app/tray_panel.hpp"
#include "commands/app_lifecycle.hpp"
#include "commands/app_records.hpp"
#include "commands/auth.hpp"
#include "commands/backup_locations.hpp"
#include "commands/balance.hpp"
#include "commands/coding_plan.hpp"
#include "commands/claude_account.hpp"
#include "commands/claude_desktop.hpp"
#include "commands/claude_plugin.hpp"
#include "commands/codex_features.hpp"
#include "commands/codebuddy_account.hpp"
#include "commands/codex_oauth.hpp"
#include "commands/dsh.hpp"
#include "commands/qoder_auth.hpp"
#include "commands/agy_account.hpp"
#include "commands/kimi_oauth.hpp"
#include "commands/config_folders.hpp"
#include "commands/copilot.hpp"
#include "commands/copilot_vscode.hpp"
#include "commands/custom_icon.hpp"
#include "commands/deeplink.hpp"
#include "commands/diagnostics.hpp"
#include "commands/endpoints.hpp"
#include "commands/failover.hpp"
#include "commands/handler.hpp"
#include "commands/hermes.hpp"
#include "commands/import_export.hpp"
#include "commands/mcp.hpp"
#include "commands/remote_sync.hpp"
#include "commands/skill.hpp"
#include "commands/misc.hpp"
#include "commands/not_implemented.hpp"
#include "commands/omo.hpp"
#include "commands/omp.hpp"
#include "commands/plugin_manager.hpp"
#include "commands/profile.hpp"
#include "commands/prompt.hpp"
#include "commands/provider.hpp"
#include "commands/provider_extras.hpp"
#include "commands/provider_usage.hpp"
#include "commands/quillmark_catalog.hpp"
#include "commands/proxy.hpp"
#include "commands/proxy_settings.hpp"
#include "commands/proxy_stack.hpp"
#include "commands/sessions.hpp"
#include "commands/settings.hpp"
#include "commands/subscription.hpp"
#include "commands/takeover.hpp"
#include "commands/terminal.hpp"
#include "commands/tool_config.hpp"
#include "commands/tools.hpp"
#include "commands/tray.hpp"
#include "commands/updates.hpp"
#include "commands/usage.hpp"
#include "commands/workspace.hpp"
#include "commands/workbuddy_account.hpp"
#include "commands/xai_oauth.hpp"

namespace tallowby::app {
namespace {

namespace cmd = commands;
namespace pv = commands::provider;
namespace pf = commands::profile;
namespace fo = commands::failover;
namespace ci = commands::custom_icon;
namespace tc = commands::tool_config;
using commands::Key;

// One entry: the handler and the names of its arguments, in parameter order.
template <auto H, Key... Keys>
constexpr CommandEntry inline_cmd(std::string_view name) {
  // Handler and keys are template arguments, so they are fixed in the runner and the table stores
  // no list of keys. Keys belong to parameters by position: for ack_pending_deeplink,
  // "pendingDeepLink" goes with the first and "id" with the second. Reordering a handler's
  // parameters therefore means reordering its keys in the same edit. A handler name with several
  // overloads cannot be passed as it stands, because `auto H` has no way to choose one. The null
  // in the last place is the unused task slot.
  return CommandEntry{name, CommandKind::Inline, commands::inline_runner<H, Keys...>(), nullptr};
}
// An inline command that works the windows, kept on the interface thread.
template <auto H, Key... Keys>
constexpr CommandEntry window_cmd(std::string_view name) {
  // The kind stays Inline, so these entries count as inline commands too; the trailing true is the
  // flag that sets them apart. Of the tray panel commands, hide, layout and placement are built
  // this way, while tray_panel_action and tray_panel_state are tasks and go without the flag.
  return CommandEntry{name, CommandKind::Inline, commands::inline_runner<H, Keys...>(), nullptr,
                      true};
}
// Builds an entry for a handler that is run as a task. To move a command between this builder and
// inline_cmd, change the builder at its entry, and make sure that the handler suits the other
// runner as well. The entry keeps its place in the table, since the order depends on the name
// alone.
template <auto H, Key... Keys>
constexpr CommandEntry task_cmd(std::string_view name) {
  // The name is what callers ask for and need not match the function: query_provider_usage_command
  // answers to "queryProviderUsage" and test_usage_script to "testUsageScript". Renaming a
  // function thus leaves the interface alone, while changing the text breaks callers that use the
  // old name. The remote sync handlers are templates used twice: sync_upload serves
  // "s3_sync_upload" with S3Sync and "webdav_sync_upload" with WebDavSync, so a change to the
  // template reaches both commands.
  return CommandEntry{name, CommandKind::Task, nullptr, commands::task_runner<H, Keys...>()};
}

// Ordered by the names' bytes (upper-case letters sort before '_' and lower case),
// so that lookup is a binary search.
constexpr std::array kCommands = {
    inline_cmd<&cmd::ack_pending_deeplink, "pendingDeepLink", "id">("ack_pending_deeplink"),
    task_cmd<&cmd::acknowledge_codex_stale_clients>("acknowledge_codex_stale_clients"),
    task_cmd<&cmd::add_custom_endpoint, "state", "app", "providerId", "url">("add_custom_endpoint"),
    task_cmd<&ci::add_custom_icon, "state", "name", "data">("add_custom_icon"),
    task_cmd<&cmd::add_plugin_marketplace, "state", "app", "source">("add_plugin_marketplace"),
    task_cmd<&pv::add_provider, "app", "provider", "addToLive", "editorSave">("add_provider"),
    task_cmd<&pv::add_provider_to_live_config, "state", "app", "id">("add_provider_to_live_config"),
    task_cmd<&cmd::add_skill_repo, "state", "repo">("add_skill_repo"),
    task_cmd<&fo::add_to_failover_queue, "state", "appType", "providerId">("add_to_failover_queue"),
    task_cmd<&cmd::adopt_codex_stack_catalog, "state">("adopt_codex_stack_catalog"),
    task_cmd<&cmd::agy_account_import_current, "state">("agy_account_import_current"),
    task_cmd<&cmd::agy_account_last_quota, "state", "accountId">("agy_account_last_quota"),
    task_cmd<&cmd::agy_account_open_desktop>("agy_account_open_desktop"),
    task_cmd<&cmd::agy_account_open_login_terminal, "state">(
        "agy_account_open_login_terminal"),
    task_cmd<&cmd::agy_account_quota, "state", "accountId", "force">("agy_account_quota"),
    task_cmd<&cmd::agy_account_submit_paste, "state", "flowId", "value">(
        "agy_account_submit_paste"),
    task_cmd<&cmd::apply_claude_onboarding_skip, "state">("apply_claude_onboarding_skip"),
    task_cmd<&cmd::apply_claude_plugin_config, "official">("apply_claude_plugin_config"),
    task_cmd<&pf::apply_profile, "state", "id", "scope">("apply_profile"),
    task_cmd<&cmd::auth_cancel_login, "authProvider", "deviceCode">("auth_cancel_login"),
    task_cmd<&cmd::auth_get_status, "authProvider">("auth_get_status"),
    task_cmd<&cmd::auth_logout, "authProvider">("auth_logout"),
    task_cmd<&cmd::auth_poll_for_account, "authProvider", "deviceCode", "githubDomain">(
        "auth_poll_for_account"),
    task_cmd<&cmd::auth_remove_account, "authProvider", "accountId">("auth_remove_account"),
    task_cmd<&cmd::auth_remove_locked_accounts>("auth_remove_locked_accounts"),
    task_cmd<&cmd::auth_set_default_account, "authProvider", "accountId">(
        "auth_set_default_account"),
    task_cmd<&cmd::auth_start_login, "authProvider", "githubDomain", "targetAccountId",
             "loginMethod">("auth_start_login"),
    inline_cmd<&cmd::cancel_mcp_connectivity_checks, "state", "batchId">("cancel_mcp_connectivity_checks"),
    task_cmd<&cmd::cancel_qoder_login, "state", "flowId">("cancel_qoder_login"),
    inline_cmd<&cmd::cancel_session_content_search, "requestId">("cancel_session_content_search"),
    task_cmd<&cmd::check_app_update_available>("check_app_update_available"),
    inline_cmd<&cmd::check_env_conflicts, "app">("check_env_conflicts"),
    task_cmd<&cmd::check_for_updates>("check_for_updates"),
    task_cmd<&cmd::check_skill_updates, "service", "state">("check_skill_updates"),
    task_cmd<&cmd::claude_account_submit_paste, "state", "flowId", "pasted">(
        "claude_account_submit_paste"),
    task_cmd<&cmd::clear_claude_onboarding_skip, "state">("clear_claude_onboarding_skip"),
    task_cmd<&pf::clear_current_profile, "state", "scope">("clear_current_profile"),
    task_cmd<&cmd::clear_session_index>("clear_session_index"),
    task_cmd<&cmd::codebuddy_account_import_current, "state">("codebuddy_account_import_current"),
    task_cmd<&cmd::codebuddy_account_live, "state">("codebuddy_account_live"),
    task_cmd<&cmd::codebuddy_account_open_login_terminal>(
        "codebuddy_account_open_login_terminal"),
    task_cmd<&cmd::codebuddy_account_quota, "state", "accountId", "lang", "force">(
        "codebuddy_account_quota"),
    task_cmd<&cmd::codebuddy_account_switch_provider, "state", "providerId">(
        "codebuddy_account_switch_provider"),
    task_cmd<&cmd::codex_forces_multi_agent_v2>("codex_forces_multi_agent_v2"),
    task_cmd<&cmd::copilot_cli_signed_in_account, "state">("copilot_cli_signed_in_account"),
    task_cmd<&cmd::copilot_get_models, "state">("copilot_get_models"),
    task_cmd<&cmd::copilot_get_models_for_account, "state", "accountId">(
        "copilot_get_models_for_account"),
    task_cmd<&cmd::copilot_get_usage, "state">("copilot_get_usage"),
    task_cmd<&cmd::copilot_get_usage_for_account, "state", "accountId">(
        "copilot_get_usage_for_account"),
    task_cmd<&cmd::copy_text_to_clipboard, "text">("copy_text_to_clipboard"),
    task_cmd<&cmd::create_db_backup, "state">("create_db_backup"),
    task_cmd<&pf::create_profile, "state", "name", "scope">("create_profile"),
    task_cmd<&cmd::delete_backup_location, "state", "id">("delete_backup_location"),
    task_cmd<&ci::delete_custom_icon, "state", "id">("delete_custom_icon"),
    task_cmd<&cmd::delete_daily_memory_file, "filename">("delete_daily_memory_file"),
    task_cmd<&cmd::delete_db_backup, "state", "filename">("delete_db_backup"),
    inline_cmd<&cmd::delete_env_vars, "conflicts">("delete_env_vars"),
    task_cmd<&cmd::delete_mcp_server, "state", "id">("delete_mcp_server"),
    task_cmd<&cmd::delete_model_pricing, "state", "modelId">("delete_model_pricing"),
    task_cmd<&cmd::delete_pi_prompt_file, "kind", "expectedRevision">("delete_pi_prompt_file"),
    task_cmd<&cmd::delete_pi_prompt_template, "slug", "expectedRevision">("delete_pi_prompt_template"),
    task_cmd<&pf::delete_profile, "state", "id">("delete_profile"),
    task_cmd<&cmd::delete_prompt, "state", "app", "id">("delete_prompt"),
    task_cmd<&pv::delete_provider, "state", "app", "id">("delete_provider"),
    task_cmd<&cmd::delete_qoder_account, "state", "accountId">("delete_qoder_account"),
    task_cmd<&cmd::delete_session, "providerId", "sessionId", "sourcePath">(
        "delete_session"),
    task_cmd<&cmd::delete_sessions, "items">("delete_sessions"),
    inline_cmd<&cmd::delete_skill_backup, "backupId">("delete_skill_backup"),
    task_cmd<&cmd::delete_skill_repo_token, "service", "host">("delete_skill_repo_token"),
    task_cmd<&pv::delete_universal_provider, "state", "id">("delete_universal_provider"),
    task_cmd<&cmd::diagnose_ip, "url">("diagnose_ip"),
    task_cmd<&cmd::disable_current_omo, "state">("disable_current_omo"),
    task_cmd<&cmd::disable_current_omo_slim, "state">("disable_current_omo_slim"),
    task_cmd<&cmd::discover_available_skills, "service", "state", "forceRefresh">(
        "discover_available_skills"),
    task_cmd<&cmd::discover_repo_skills, "service", "state", "owner", "name">(
        "discover_repo_skills"),
    task_cmd<&cmd::download_app_update>("download_app_update"),
    inline_cmd<&cmd::dsh_account_login_cancel, "state", "flowId">("dsh_account_login_cancel"),
    inline_cmd<&cmd::dsh_account_login_poll, "state", "flowId">("dsh_account_login_poll"),
    task_cmd<&cmd::dsh_account_login_start, "state">("dsh_account_login_start"),
    task_cmd<&cmd::dsh_account_sign_out>("dsh_account_sign_out"),
    task_cmd<&cmd::dsh_account_status, "remote">("dsh_account_status"),
    task_cmd<&cmd::enable_prompt, "state", "app", "id">("enable_prompt"),
    task_cmd<&cmd::ensure_claude_desktop_official_provider, "state">(
        "ensure_claude_desktop_official_provider"),
    task_cmd<&pv::ensure_grokbuild_official_provider, "state">(
        "ensure_grokbuild_official_provider"),
    task_cmd<&cmd::exit_proxy_apps_in_mode, "state", "stack">("exit_proxy_apps_in_mode"),
    task_cmd<&cmd::export_config_to_file, "state", "filePath">("export_config_to_file"),
    task_cmd<&cmd::export_session_markdown, "defaultName", "content">(
        "export_session_markdown"),
    task_cmd<&cmd::fetch_deeplink_icon, "state", "url">("fetch_deeplink_icon"),
    task_cmd<&cmd::fetch_exchange_rates>("fetch_exchange_rates"),
    task_cmd<&cmd::fetch_models_dev>("fetch_models_dev"),
    task_cmd<&cmd::fetch_models_for_config, "baseUrl", "apiKey", "isFullUrl", "modelsUrl",
             "customUserAgent", "apiFormat", "requestHeaders",
             "includeNonChatModels">("fetch_models_for_config"),
    task_cmd<&cmd::get_agy_admin_gateway_path>("get_agy_admin_gateway_path"),
    task_cmd<&cmd::get_agy_desktop_status>("get_agy_desktop_status"),
    task_cmd<&cmd::get_agy_models, "apiKey", "baseUrl">("get_agy_models"),
    task_cmd<&cmd::get_app_config_dir_override>("get_app_config_dir_override"),
    task_cmd<&app::get_app_mode, "state", "appType">("get_app_mode"),
    task_cmd<&fo::get_auto_failover_enabled, "state", "appType">("get_auto_failover_enabled"),
    task_cmd<&cmd::get_auto_update_status>("get_auto_update_status"),
    task_cmd<&cmd::get_balance, "state", "baseUrl", "apiKey">("get_balance"),
    task_cmd<&cmd::get_claude_account_quota, "state", "accountId">("get_claude_account_quota"),
    task_cmd<&cmd::get_claude_default_plan>("get_claude_default_plan"),
    inline_cmd<&cmd::get_claude_desktop_default_routes>("get_claude_desktop_default_routes"),
    task_cmd<&cmd::get_claude_desktop_status, "state">("get_claude_desktop_status"),
    task_cmd<&cmd::get_claude_login_switch>("get_claude_login_switch"),
    task_cmd<&cmd::get_codex_oauth_models, "state", "accountId">("get_codex_oauth_models"),
    task_cmd<&cmd::get_codex_oauth_quota, "state", "accountId">("get_codex_oauth_quota"),
    task_cmd<&cmd::get_codex_session_compression>("get_codex_session_compression"),
    task_cmd<&cmd::get_codex_sessions_disk_usage>("get_codex_sessions_disk_usage"),
    task_cmd<&cmd::get_coding_plan_quota, "state", "baseUrl", "apiKey", "accessKeyId",
             "secretAccessKey", "codingPlanProvider", "teamOrganizationId", "teamProjectId">(
        "get_coding_plan_quota"),
    task_cmd<&cmd::get_config_dir, "app", "qoderEdition">("get_config_dir"),
    task_cmd<&cmd::get_config_status, "state", "app">("get_config_status"),
    task_cmd<&cmd::get_copilot_vscode_sync_status>("get_copilot_vscode_sync_status"),
    task_cmd<&cmd::get_copilot_vscode_targets>("get_copilot_vscode_targets"),
    task_cmd<&cmd::get_current_omo_provider_id, "state">("get_current_omo_provider_id"),
    task_cmd<&cmd::get_current_omo_slim_provider_id, "state">("get_current_omo_slim_provider_id"),
    task_cmd<&cmd::get_current_prompt_file_content, "app">("get_current_prompt_file_content"),
    task_cmd<&pv::get_current_provider, "state", "app">("get_current_provider"),
    task_cmd<&cmd::get_custom_endpoints, "state", "app", "providerId">("get_custom_endpoints"),
    task_cmd<&ci::get_custom_icons, "state">("get_custom_icons"),
    inline_cmd<&cmd::get_database_damage, "state">("get_database_damage"),
    task_cmd<&fo::get_failover_queue, "state", "appType">("get_failover_queue"),
    task_cmd<&cmd::get_global_proxy_config, "state">("get_global_proxy_config"),
    task_cmd<&cmd::get_global_proxy_url, "state">("get_global_proxy_url"),
    inline_cmd<&tc::get_hermes_live_provider_ids>("get_hermes_live_provider_ids"),
    inline_cmd<&tc::get_hermes_memory, "kind">("get_hermes_memory"),
    inline_cmd<&tc::get_hermes_memory_limits>("get_hermes_memory_limits"),
    inline_cmd<&tc::get_hermes_model_config>("get_hermes_model_config"),
    task_cmd<&cmd::get_init_error>("get_init_error"),
    task_cmd<&cmd::get_installed_skills, "state">("get_installed_skills"),
    task_cmd<&cmd::get_log_config, "state">("get_log_config"),
    task_cmd<&cmd::get_mcp_servers, "state">("get_mcp_servers"),
    task_cmd<&cmd::get_migration_result>("get_migration_result"),
    task_cmd<&cmd::get_model_pricing, "state">("get_model_pricing"),
    task_cmd<&cmd::get_model_stats, "state", "startDate", "endDate", "appType", "providerName", "model">(
        "get_model_stats"),
    task_cmd<&cmd::get_models_dev_sync_config, "state">("get_models_dev_sync_config"),
    task_cmd<&cmd::get_omp_current_state, "state">("get_omp_current_state"),
    inline_cmd<&tc::get_openclaw_agents_defaults>("get_openclaw_agents_defaults"),
    inline_cmd<&tc::get_openclaw_default_model>("get_openclaw_default_model"),
    inline_cmd<&tc::get_openclaw_env>("get_openclaw_env"),
    inline_cmd<&tc::get_openclaw_live_provider, "providerId">("get_openclaw_live_provider"),
    inline_cmd<&tc::get_openclaw_live_provider_ids>("get_openclaw_live_provider_ids"),
    inline_cmd<&tc::get_openclaw_model_catalog>("get_openclaw_model_catalog"),
    inline_cmd<&tc::get_openclaw_tools>("get_openclaw_tools"),
    inline_cmd<&tc::get_opencode_default_model>("get_opencode_default_model"),
    inline_cmd<&tc::get_opencode_live_provider_ids>("get_opencode_live_provider_ids"),
    task_cmd<&cmd::get_opencode_models>("get_opencode_models"),
    task_cmd<&cmd::get_optimizer_config, "state">("get_optimizer_config"),
    task_cmd<&cmd::get_pi_current_state, "state">("get_pi_current_state"),
    task_cmd<&cmd::get_pi_prompt_file, "kind">("get_pi_prompt_file"),
    inline_cmd<&cmd::get_pi_session_discovery>("get_pi_session_discovery"),
    task_cmd<&cmd::get_pricing_model_source, "state", "appType">("get_pricing_model_source"),
    task_cmd<&cmd::get_privacy_filter_config, "state">("get_privacy_filter_config"),
    task_cmd<&cmd::get_prompt_file_location, "app">("get_prompt_file_location"),
    task_cmd<&cmd::get_prompts, "state", "app">("get_prompts"),
    task_cmd<&pv::get_provider_editor_view, "app", "settingsConfig", "category", "providerId",
             "meta">("get_provider_editor_view"),
    task_cmd<&cmd::get_provider_health, "state", "providerId", "appType">("get_provider_health"),
    task_cmd<&cmd::get_provider_stats, "state", "startDate", "endDate", "appType", "providerName", "model">(
        "get_provider_stats"),
    task_cmd<&pv::get_providers, "state", "app">("get_providers"),
    task_cmd<&cmd::get_proxy_client_host>("get_proxy_client_host"),
    task_cmd<&cmd::get_proxy_config_for_app, "state", "appType">("get_proxy_config_for_app"),
    task_cmd<&cmd::get_proxy_stack, "state", "appType">("get_proxy_stack"),
    task_cmd<&cmd::get_proxy_status, "state">("get_proxy_status"),
    task_cmd<&cmd::get_proxy_takeover_status, "state">("get_proxy_takeover_status"),
    task_cmd<&cmd::get_qoder_auth_status, "state">("get_qoder_auth_status"),
    task_cmd<&cmd::get_quillmark_codex_groups, "state", "site">("get_quillmark_codex_groups"),
    task_cmd<&cmd::get_quillmark_notices, "state">("get_quillmark_notices"),
    task_cmd<&cmd::get_rectifier_config, "state">("get_rectifier_config"),
    task_cmd<&cmd::get_request_detail, "state", "requestId">("get_request_detail"),
    task_cmd<&cmd::get_request_logs, "state", "filters", "page", "pageSize">(
        "get_request_logs"),
    task_cmd<&cmd::get_session_block_content, "providerId", "sourcePath", "contentRef", "offset",
             "limit">("get_session_block_content"),
    task_cmd<&cmd::get_session_image, "providerId", "sourcePath", "image">(
        "get_session_image"),
    task_cmd<&cmd::get_session_messages, "providerId", "sourcePath">(
        "get_session_messages"),
    inline_cmd<&cmd::get_session_usage_last_sync>("get_session_usage_last_sync"),
    task_cmd<&cmd::get_session_usage_summary, "state", "appType", "sessionId">(
        "get_session_usage_summary"),
    task_cmd<&cmd::get_settings>("get_settings"),
    inline_cmd<&cmd::get_skill_backups>("get_skill_backups"),
    task_cmd<&cmd::get_skill_repo_tokens, "service">("get_skill_repo_tokens"),
    task_cmd<&cmd::get_skill_repos, "state">("get_skill_repos"),
    task_cmd<&cmd::get_skills_migration_result>("get_skills_migration_result"),
    task_cmd<&cmd::get_subscription_quota, "state", "tool">("get_subscription_quota"),
    task_cmd<&cmd::get_tallowby_skills_dir>("get_tallowby_skills_dir"),
    task_cmd<&cmd::get_tool_versions, "state", "tools", "wslShellByTool">("get_tool_versions"),
    task_cmd<&pv::get_universal_providers, "state">("get_universal_providers"),
    task_cmd<&cmd::get_unreadable_mcp_servers, "state">("get_unreadable_mcp_servers"),
    task_cmd<&pv::get_unreadable_providers, "state", "app">("get_unreadable_providers"),
    task_cmd<&cmd::get_usage_first_date, "state", "appType", "providerName", "model">(
        "get_usage_first_date"),
    task_cmd<&cmd::get_usage_summary, "state", "startDate", "endDate", "appType", "providerName", "model">(
        "get_usage_summary"),
    task_cmd<&cmd::get_usage_summary_by_app, "state", "startDate", "endDate", "providerName",
             "model">("get_usage_summary_by_app"),
    task_cmd<&cmd::get_usage_trends, "state", "startDate", "endDate", "appType", "providerName", "model">(
        "get_usage_trends"),
    task_cmd<&cmd::get_xai_oauth_models, "state", "accountId">("get_xai_oauth_models"),
    task_cmd<&cmd::get_xai_oauth_quota, "state", "accountId">("get_xai_oauth_quota"),
    inline_cmd<&tc::get_zcode_live_provider_ids>("get_zcode_live_provider_ids"),
    task_cmd<&cmd::has_codex_unify_history_backup>("has_codex_unify_history_backup"),
    task_cmd<&cmd::import_claude_desktop_providers_from_claude, "state">(
        "import_claude_desktop_providers_from_claude"),
    task_cmd<&cmd::import_config_from_file, "state", "filePath">("import_config_from_file"),
    task_cmd<&cmd::import_current_qoder_account, "state">("import_current_qoder_account"),
    task_cmd<&pv::import_default_config, "state", "app">("import_default_config"),
    task_cmd<&cmd::import_from_deeplink_unified, "state", "pendingDeepLink", "request">(
        "import_from_deeplink_unified"),
    task_cmd<&pv::import_hermes_providers_from_live, "state">(
        "import_hermes_providers_from_live"),
    task_cmd<&cmd::import_mcp_from_apps, "state">("import_mcp_from_apps"),
    task_cmd<&pv::import_openclaw_providers_from_live, "state">(
        "import_openclaw_providers_from_live"),
    task_cmd<&pv::import_opencode_providers_from_live, "state">(
        "import_opencode_providers_from_live"),
    task_cmd<&cmd::import_prompt_from_file, "state", "app">("import_prompt_from_file"),
    task_cmd<&cmd::import_skills_from_apps, "state", "imports">("import_skills_from_apps"),
    inline_cmd<&tc::import_zcode_providers_from_live, "state">("import_zcode_providers_from_live"),
    task_cmd<&cmd::install_plugin, "state", "app", "id">("install_plugin"),
    task_cmd<&cmd::install_skill_unified, "service", "state", "skill", "currentApp">(
        "install_skill_unified"),
    task_cmd<&cmd::install_skills_from_zip, "state", "filePath", "currentApp">(
        "install_skills_from_zip"),
    task_cmd<&cmd::install_update_and_restart, "version">("install_update_and_restart"),
    task_cmd<&cmd::is_desktop_app_installed, "app">("is_desktop_app_installed"),
    task_cmd<&cmd::is_portable_mode>("is_portable_mode"),
    task_cmd<&cmd::kimi_oauth_cancel, "state", "flowId">("kimi_oauth_cancel"),
    task_cmd<&cmd::kimi_oauth_models, "state", "accountId">("kimi_oauth_models"),
    task_cmd<&cmd::kimi_oauth_poll, "state", "flowId">("kimi_oauth_poll"),
    task_cmd<&cmd::kimi_oauth_quota, "state", "accountId">("kimi_oauth_quota"),
    task_cmd<&cmd::kimi_oauth_remove, "state", "accountId">("kimi_oauth_remove"),
    task_cmd<&cmd::kimi_oauth_start, "state", "region", "accountId">("kimi_oauth_start"),
    task_cmd<&cmd::kimi_oauth_status, "state", "identify">("kimi_oauth_status"),
    task_cmd<&cmd::kimi_oauth_use_account, "state", "accountId">("kimi_oauth_use_account"),
    task_cmd<&cmd::launch_hermes_dashboard, "state">("launch_hermes_dashboard"),
    task_cmd<&cmd::launch_session_terminal, "state", "command", "cwd", "customConfig">(
        "launch_session_terminal"),
    task_cmd<&cmd::list_backup_locations, "state">("list_backup_locations"),
    task_cmd<&cmd::list_daily_memory_files>("list_daily_memory_files"),
    task_cmd<&cmd::list_db_backups, "state">("list_db_backups"),
    task_cmd<&cmd::list_installed_plugins, "state", "app">("list_installed_plugins"),
    task_cmd<&cmd::list_pi_prompt_templates>("list_pi_prompt_templates"),
    task_cmd<&cmd::list_plugin_catalog, "state", "app">("list_plugin_catalog"),
    task_cmd<&cmd::list_plugin_marketplaces, "state", "app">("list_plugin_marketplaces"),
    task_cmd<&pf::list_profiles, "state">("list_profiles"),
    task_cmd<&cmd::list_sessions>("list_sessions"),
    task_cmd<&cmd::list_tool_installations, "state", "tools">("list_tool_installations"),
    inline_cmd<&cmd::merge_deeplink_config, "request">("merge_deeplink_config"),
    task_cmd<&cmd::migrate_skill_storage, "state", "target">("migrate_skill_storage"),
    task_cmd<&cmd::open_app_config_folder>("open_app_config_folder"),
    task_cmd<&cmd::open_config_folder, "app">("open_config_folder"),
    task_cmd<&cmd::open_external, "url">("open_external"),
    task_cmd<&cmd::open_file_dialog>("open_file_dialog"),
    task_cmd<&cmd::open_hermes_web_ui, "path">("open_hermes_web_ui"),
    task_cmd<&cmd::open_portable_update_download, "version">(
        "open_portable_update_download"),
    task_cmd<&cmd::open_provider_terminal, "state", "copilotAuth", "app", "providerId", "cwd",
             "skipPermissions", "extraArgs", "agyUseCurrentLogin">("open_provider_terminal"),
    task_cmd<&cmd::open_skill_dir, "directory">("open_skill_dir"),
    task_cmd<&cmd::open_tallowby_skills_dir>("open_tallowby_skills_dir"),
    task_cmd<&cmd::open_workspace_directory, "subdir">("open_workspace_directory"),
    task_cmd<&cmd::open_zip_file_dialog>("open_zip_file_dialog"),
    inline_cmd<&cmd::peek_pending_deeplink, "pendingDeepLink">("peek_pending_deeplink"),
    task_cmd<&cmd::pick_directory, "defaultPath">("pick_directory"),
    task_cmd<&cmd::poll_qoder_login, "state", "flowId">("poll_qoder_login"),
    task_cmd<&cmd::prepare_tool_uninstall, "state", "tool", "wslShellByTool">(
        "prepare_tool_uninstall"),
    task_cmd<&cmd::probe_tool_installations, "state", "tools">("probe_tool_installations"),
    task_cmd<&pv::query_provider_usage_command, "state", "providerId", "app">("queryProviderUsage"),
    task_cmd<&cmd::read_daily_memory_file, "filename">("read_daily_memory_file"),
    inline_cmd<&tc::read_live_provider_settings, "state", "app">("read_live_provider_settings"),
    task_cmd<&cmd::read_omo_local_file>("read_omo_local_file"),
    task_cmd<&cmd::read_omo_slim_local_file>("read_omo_slim_local_file"),
    task_cmd<&cmd::read_workspace_file, "filename">("read_workspace_file"),
    task_cmd<&cmd::rebuild_codex_usage, "state">("rebuild_codex_usage"),
    task_cmd<&cmd::record_models_dev_sync_result, "state", "syncedAt", "error">(
        "record_models_dev_sync_result"),
    task_cmd<&cmd::refresh_local_skill_metadata, "state">("refresh_local_skill_metadata"),
    task_cmd<&cmd::refresh_plugin_marketplaces, "state", "app">("refresh_plugin_marketplaces"),
    task_cmd<&cmd::remove_custom_endpoint, "state", "app", "providerId", "url">(
        "remove_custom_endpoint"),
    task_cmd<&fo::remove_from_failover_queue, "state", "appType", "providerId">(
        "remove_from_failover_queue"),
    task_cmd<&cmd::remove_plugin_marketplace, "state", "app", "name">("remove_plugin_marketplace"),
    task_cmd<&pv::remove_provider_from_live_config, "state", "app", "id">(
        "remove_provider_from_live_config"),
    task_cmd<&cmd::remove_skill_repo, "state", "owner", "name">("remove_skill_repo"),
    task_cmd<&ci::rename_custom_icon, "state", "id", "name">("rename_custom_icon"),
    task_cmd<&cmd::rename_db_backup, "state", "oldFilename", "newName">("rename_db_backup"),
    task_cmd<&cmd::replace_pi_prompt_file, "kind", "expectedRevision",
             "content">("replace_pi_prompt_file"),
    task_cmd<&cmd::restart_app>("restart_app"),
    task_cmd<&cmd::restart_codex_app_server_daemon>("restart_codex_app_server_daemon"),
    task_cmd<&cmd::restore_codex_unified_history>("restore_codex_unified_history"),
    task_cmd<&cmd::restore_db_backup, "state", "filename">("restore_db_backup"),
    task_cmd<&cmd::restore_skill_backup, "state", "backupId", "currentApp">(
        "restore_skill_backup"),
    task_cmd<&cmd::resync_mcp_to_apps, "state", "apps">("resync_mcp_to_apps"),
    task_cmd<&cmd::resync_skills_to_apps, "state">("resync_skills_to_apps"),
    task_cmd<&cmd::reveal_app_log_file>("reveal_app_log_file"),
    task_cmd<&cmd::reveal_backup_location, "state", "id">("reveal_backup_location"),
    task_cmd<&cmd::reveal_session_path, "path">("reveal_session_path"),
    task_cmd<&cmd::run_tool_lifecycle_action, "state", "tools", "action", "wslShellByTool",
             "uninstallPlan">("run_tool_lifecycle_action"),
    task_cmd<&cmd::sync_clear_settings<cmd::S3Sync>, "state">(
        "s3_sync_clear_settings"),
    task_cmd<&cmd::sync_download<cmd::S3Sync>, "state">(
        "s3_sync_download"),
    task_cmd<&cmd::sync_fetch_remote_info<cmd::S3Sync>, "state">(
        "s3_sync_fetch_remote_info"),
    task_cmd<&cmd::sync_save_settings<cmd::S3Sync>, "state", "settings", "passwordTouched",
             "encryptionKeyTouched">(
        "s3_sync_save_settings"),
    task_cmd<&cmd::sync_upload<cmd::S3Sync>, "state", "allowPlaintextOverwrite">(
        "s3_sync_upload"),
    task_cmd<&cmd::sync_test_connection<cmd::S3Sync>, "state", "settings", "preserveEmptyPassword">(
        "s3_test_connection"),
    task_cmd<&cmd::save_file_dialog, "defaultName">("save_file_dialog"),
    task_cmd<&cmd::save_models_dev_sync_config, "state", "config">(
        "save_models_dev_sync_config"),
    task_cmd<&cmd::save_settings, "settings">("save_settings"),
    task_cmd<&cmd::scan_local_proxies>("scan_local_proxies"),
    inline_cmd<&tc::scan_openclaw_config_health>("scan_openclaw_config_health"),
    task_cmd<&cmd::scan_unmanaged_skills, "state">("scan_unmanaged_skills"),
    task_cmd<&cmd::search_daily_memory_files, "query">("search_daily_memory_files"),
    task_cmd<&cmd::search_session_content, "query", "providerIds", "limit", "requestId">(
        "search_session_content"),
    task_cmd<&cmd::search_skills_sh, "state", "query", "limit", "offset">(
        "search_skills_sh"),
    task_cmd<&cmd::set_app_config_dir_override, "path">("set_app_config_dir_override"),
    task_cmd<&cmd::set_auto_failover_enabled, "state", "appType", "enabled">(
        "set_auto_failover_enabled"),
    task_cmd<&cmd::set_auto_launch, "enabled">("set_auto_launch"),
    task_cmd<&cmd::set_codex_session_compression, "state", "enabled">(
        "set_codex_session_compression"),
    task_cmd<&cmd::set_global_proxy_url, "state", "url">("set_global_proxy_url"),
    inline_cmd<&tc::set_hermes_memory, "kind", "content">("set_hermes_memory"),
    inline_cmd<&tc::set_hermes_memory_enabled, "kind", "enabled">("set_hermes_memory_enabled"),
    task_cmd<&cmd::set_log_config, "state", "config">("set_log_config"),
    inline_cmd<&tc::set_openclaw_agents_defaults, "defaults">("set_openclaw_agents_defaults"),
    inline_cmd<&tc::set_openclaw_default_model, "model">("set_openclaw_default_model"),
    inline_cmd<&tc::set_openclaw_env, "env">("set_openclaw_env"),
    inline_cmd<&tc::set_openclaw_model_catalog, "catalog">("set_openclaw_model_catalog"),
    inline_cmd<&tc::set_openclaw_tools, "tools">("set_openclaw_tools"),
    inline_cmd<&tc::set_opencode_default_model, "model">("set_opencode_default_model"),
    task_cmd<&cmd::set_optimizer_config, "state", "config">("set_optimizer_config"),
    task_cmd<&cmd::set_plugin_enabled, "state", "app", "id", "enabled">("set_plugin_enabled"),
    task_cmd<&cmd::set_pricing_model_source, "state", "appType", "value">(
        "set_pricing_model_source"),
    task_cmd<&cmd::set_privacy_filter_config, "state", "config">("set_privacy_filter_config"),
    task_cmd<&cmd::set_proxy_client_host, "state", "host">("set_proxy_client_host"),
    task_cmd<&cmd::set_proxy_route, "state", "appType", "providerId">("set_proxy_route"),
    task_cmd<&cmd::set_proxy_stack_member, "state", "appType", "providerId", "enabled">("set_proxy_stack_member"),
    task_cmd<&cmd::set_proxy_takeover_for_app, "state", "appType", "enabled", "stack", "route">(
        "set_proxy_takeover_for_app"),
    inline_cmd<&tc::set_qoder_default_model, "state", "providerId", "model">(
        "set_qoder_default_model"),
    task_cmd<&cmd::set_rectifier_config, "state", "config">("set_rectifier_config"),
    task_cmd<&cmd::set_skill_repo_token, "service", "host", "token">(
        "set_skill_repo_token"),
    task_cmd<&cmd::set_window_theme, "theme">("set_window_theme"),
    task_cmd<&cmd::start_mcp_connectivity_checks, "state", "serverIds", "onResult">(
        "start_mcp_connectivity_checks"),
    task_cmd<&cmd::start_proxy_server, "state">("start_proxy_server"),
    task_cmd<&cmd::start_qoder_login, "state", "accountId">("start_qoder_login"),
    task_cmd<&cmd::stop_proxy_server, "state">("stop_proxy_server"),
    task_cmd<&cmd::stop_proxy_with_restore, "state">("stop_proxy_with_restore"),
    task_cmd<&cmd::stream_check_provider, "state", "appType", "providerId">(
        "stream_check_provider"),
    task_cmd<&cmd::stream_session_messages, "providerId", "sourcePath", "onChunk">(
        "stream_session_messages"),
    task_cmd<&pv::switch_provider, "app", "id">("switch_provider"),
    task_cmd<&cmd::sync_copilot_vscode>("sync_copilot_vscode"),
    task_cmd<&cmd::sync_current_providers_live, "state">("sync_current_providers_live"),
    task_cmd<&cmd::sync_session_index>("sync_session_index"),
    task_cmd<&cmd::sync_session_usage, "state">("sync_session_usage"),
    task_cmd<&pv::sync_universal_provider, "state", "id">("sync_universal_provider"),
    inline_cmd<&cmd::take_startup_attach_failures>("take_startup_attach_failures"),
    task_cmd<&cmd::take_startup_notices>("take_startup_notices"),
    inline_cmd<&cmd::take_tray_navigation>("take_tray_navigation"),
    task_cmd<&pv::test_usage_script, "state", "providerId", "app", "scriptCode", "timeout",
             "apiKey", "baseUrl", "accessToken", "userId", "templateType">("testUsageScript"),
    task_cmd<&cmd::test_api_endpoints, "urls", "timeoutSecs">("test_api_endpoints"),
    task_cmd<&cmd::test_proxy_url, "state", "url">("test_proxy_url"),
    task_cmd<&cmd::toggle_mcp_app, "state", "serverId", "app", "enabled">("toggle_mcp_app"),
    task_cmd<&cmd::toggle_skill_app, "state", "id", "app", "enabled">("toggle_skill_app"),
    inline_cmd<&cmd::tray_app_page_seen, "appType">("tray_app_page_seen"),
    task_cmd<&app::tray_panel_action, "id">("tray_panel_action"),
    window_cmd<&app::tray_panel_hide>("tray_panel_hide"),
    window_cmd<&app::tray_panel_layout, "layout">("tray_panel_layout"),
    window_cmd<&app::tray_panel_placement>("tray_panel_placement"),
    task_cmd<&app::tray_panel_state, "state">("tray_panel_state"),
    task_cmd<&cmd::uninstall_plugin, "state", "app", "id">("uninstall_plugin"),
    task_cmd<&cmd::uninstall_skill_unified, "state", "id">("uninstall_skill_unified"),
    task_cmd<&cmd::update_global_proxy_config, "state", "config">("update_global_proxy_config"),
    task_cmd<&cmd::update_model_pricing, "state", "modelId", "displayName", "inputCost",
             "outputCost", "cacheReadCost", "cacheCreationCost">("update_model_pricing"),
    task_cmd<&cmd::update_model_pricing_batch, "state", "entries">(
        "update_model_pricing_batch"),
    task_cmd<&cmd::update_pi_provider_usage_script, "state", "app", "id", "usageScript">(
        "update_pi_provider_usage_script"),
    task_cmd<&cmd::update_plugin, "state", "app", "id">("update_plugin"),
    task_cmd<&pf::update_profile, "state", "id", "name", "resnapshot", "scope">("update_profile"),
    task_cmd<&pv::update_provider, "app", "provider", "originalId", "editorSave">(
        "update_provider"),
    task_cmd<&pv::update_providers_sort_order, "state", "app", "updates">(
        "update_providers_sort_order"),
    task_cmd<&cmd::update_proxy_config_for_app, "state", "config">("update_proxy_config_for_app"),
    task_cmd<&cmd::update_skill, "service", "state", "id">("update_skill"),
    task_cmd<&cmd::update_tray_menu, "state">("update_tray_menu"),
    task_cmd<&cmd::upsert_mcp_server, "state", "server">("upsert_mcp_server"),
    task_cmd<&cmd::upsert_pi_prompt_template, "slug", "originalSlug",
             "expectedRevision", "content">("upsert_pi_prompt_template"),
    task_cmd<&cmd::upsert_prompt, "state", "app", "id", "prompt">("upsert_prompt"),
    task_cmd<&pv::upsert_universal_provider, "state", "provider">("upsert_universal_provider"),
    task_cmd<&cmd::use_qoder_account, "state", "accountId">("use_qoder_account"),
    task_cmd<&cmd::sync_clear_settings<cmd::WebDavSync>, "state">(
        "webdav_sync_clear_settings"),
    task_cmd<&cmd::sync_download<cmd::WebDavSync>, "state">(
        "webdav_sync_download"),
    task_cmd<&cmd::sync_fetch_remote_info<cmd::WebDavSync>, "state">(
        "webdav_sync_fetch_remote_info"),
    task_cmd<&cmd::sync_save_settings<cmd::WebDavSync>, "state", "settings", "passwordTouched",
             "encryptionKeyTouched">(
        "webdav_sync_save_settings"),
    task_cmd<&cmd::sync_upload<cmd::WebDavSync>, "state", "allowPlaintextOverwrite">(
        "webdav_sync_upload"),
    task_cmd<&cmd::sync_test_connection<cmd::WebDavSync>, "state", "settings", "preserveEmptyPassword">(
        "webdav_test_connection"),
    task_cmd<&cmd::workbuddy_account_import_current, "state">(
        "workbuddy_account_import_current"),
    task_cmd<&cmd::workbuddy_account_live_state, "state">("workbuddy_account_live_state"),
    task_cmd<&cmd::workbuddy_account_open_app>("workbuddy_account_open_app"),
    task_cmd<&cmd::workbuddy_account_prepare_new_login, "state", "reauthAccountId">(
        "workbuddy_account_prepare_new_login"),
    task_cmd<&cmd::workbuddy_account_quota, "state", "accountId", "force">(
        "workbuddy_account_quota"),
    task_cmd<&cmd::workbuddy_model_owners>("workbuddy_model_owners"),
    task_cmd<&cmd::write_daily_memory_file, "filename", "content">("write_daily_memory_file"),
    task_cmd<&cmd::write_workspace_file, "filename", "content">("write_workspace_file"),
};

// Tells whether each name is smaller than the one after it. Comparing neighbours is enough,
// because the order of strings is transitive: if every adjacent pair rises, any earlier name is
// smaller than any later one, and so no name can occur twice. Being constexpr, it can run inside
// the compiler for the assertion below and needs no check at start-up.
constexpr bool names_strictly_ordered() {
  // Starting at 1 keeps `i - 1` inside the table. A table with one entry or none would pass
  // without a comparison.
  for (std::size_t i = 1; i < kCommands.size(); ++i) {
    // The negated less-than rejects equal names as well as falling ones. Names compare byte by
    // byte: "testUsageScript" stands before "test_api_endpoints" because 'U' is 0x55 and '_' is
    // 0x5F, and "get_model_stats" stands before "get_models_dev_sync_config" because '_' is below
    // 's', 0x73. When one name begins another, the shorter comes first, as with "add_provider" and
    // "add_provider_to_live_config".
    if (!(kCommands[i - 1].name < kCommands[i].name)) {
      // One bad pair settles the answer. The result does not say which pair it was, so after a
      // failed build look first at the entry that was added, moved or renamed last.
      return false;
    }
  }
  return true;
}

// Counts by kind and not by builder, so entries from inline_cmd and window_cmd are added up
// together and the interface-thread flag plays no part.
constexpr std::size_t inline_count() {
  std::size_t n = 0;
  for (const auto& e : kCommands) {
    // Each entry adds 1 or 0, so the order of the table does not matter: an inline entry, two
    // tasks and another inline entry give 1 + 0 + 0 + 1 = 2.
    n += e.kind == CommandKind::Inline ? 1 : 0;
  }
  return n;
}

// Checks what the entry type alone does not express: it has a slot for each sort of handler, so
// kind and slots could disagree. Once this holds, code that branches on the kind can use the
// matching handler of any table entry without testing it for null. The builders fill the slots in
// pairs already, so the check mainly guards entries written out by hand and later changes to the
// builders.
constexpr bool handlers_match_kinds() {
  for (const auto& e : kCommands) {
    // Exactly one slot may be filled, and it must be the one the kind names. A task must also have
    // the interface-thread flag off, while an inline entry may have it on or off. For example,
    // tray_panel_hide passes with kind Inline, the inline slot set, the task slot null and the
    // flag on. The same entry with kind Task would fail at the first test, since its task slot is
    // null.
    bool ok = e.kind == CommandKind::Inline
                  ? (e.inline_handler != nullptr && e.task_handler == nullptr)
                  : (e.task_handler != nullptr && e.inline_handler == nullptr &&
                     !e.interface_thread);
    // The rules for names that the order check cannot see are tested here. A single empty name
    // would pass that check, because the empty string sorts before all others and could stand
    // first. Names starting with "plugin:" are refused, so no entry of this table can answer to
    // one and a lookup of such a name gives null.
    if (!ok || e.name.empty() || e.name.starts_with("plugin:")) {
      return false;
    }
  }
  return true;
}

// The array takes its size from the number of entries written, so this compares a counted value
// with a stated one. Adding or removing an entry needs kCommandCount changed in the same edit, and
// an entry lost by accident shows up as a build error.
static_assert(kCommands.size() == kCommandCount);
// Checked apart from the total because the two can drift separately: turning one inline entry into
// a task leaves the size as it is but lowers this count by one. Changing how a command runs
// therefore needs kInlineCommandCount changed too.
static_assert(inline_count() == kInlineCommandCount);
// A binary search over an unsorted table fails without a sign: a command that is plainly listed
// may not be found. This turns such a slip into a build error. Put a new entry where the bytes of
// its name belong, not beside the commands it is related to.
static_assert(names_strictly_ordered(), "command names must be sorted and unique");
// This assertion has no text of its own. The causes to look for are a handler in the wrong slot or
// in both, an empty slot for the entry's kind, the interface-thread flag on a task, an empty name
// and a name starting with "plugin:".
static_assert(handlers_match_kinds());

}  // namespace

// Finds the entry whose name equals `name` exactly, upper and lower case included, or returns null
// when there is none, so callers must test the result before reading it. The pointer refers to the
// constant table itself: it stays valid for the whole run, must not be freed, and is the same for
// each lookup of the same name. The view passed in is read during the call only and is not kept.
const CommandEntry* find_command(std::string_view name) noexcept {
  // Yields the first entry whose name is not smaller than the one asked for. lower_bound calls the
  // comparison with the entry first and the searched value second, which is why the lambda takes
  // two different types in this order. It must use the same less-than as names_strictly_ordered,
  // or the search would turn the wrong way at some step. The range halves each time, so a table of
  // fewer than 512 entries takes at most nine comparisons here.
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  // The search gives a position and not a match, so both tests are needed, and in this order,
  // because end() must not be dereferenced. "zzz" sorts after the last entry and gives end().
  // "get_settingz" lands on "get_skill_backups", the next larger name, and fails the equality
  // test. An empty name lands on the first entry and fails as well, since no entry has an empty
  // name.
  if (it == kCommands.end() || it->name != name) {
    // An unknown name is an ordinary outcome here, with no log line and no exception; what to
    // answer is left to the caller.
    return nullptr;
  }
  // Turns the iterator into a plain pointer to the table's own entry, not to a copy. This form
  // works whether the library's array iterator is a pointer or a class.
  return &*it;
}

// Gives a read-only view of the whole table in name order, without copying an entry. The span is
// just a pointer and a length over constant data, so it can be kept for as long as the program
// runs. Its length equals kCommandCount, and the pointers that find_command returns lie within the
// same range.
std::span<const CommandEntry> all_commands() noexcept { return kCommands; }

}  // namespace tallowby::app
