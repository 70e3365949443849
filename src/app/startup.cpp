#include "app/startup.hpp"

#include "app/log_target.hpp"
#include "app/managed_accounts.hpp"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/app_state.hpp"
#include "app/background_tasks.hpp"
#include "app/deeplink_entry.hpp"
#include "app/legacy_config.hpp"
#include "app/legacy_db_import.hpp"
#include "app/lightweight_mode.hpp"
#include "app/tray_actions.hpp"
#include "app/tray_panel.hpp"
#include "app/shell_settings.hpp"
#include "app/shutdown.hpp"
#include "app/service_endpoints.hpp"
#include "app/startup_dialogs.hpp"
#include "app/sync_workers.hpp"
#include "app/usage_events.hpp"
#include "app/window_display.hpp"
#include "commands/auth.hpp"
#include "commands/app_store.hpp"
#include "commands/steps.hpp"
#include "commands/tray.hpp"
#include "core/crash.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/service_endpoints_file.hpp"
#include "database/backup.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/skills.hpp"
#include "services/database_damage.hpp"
#include "services/skills/migration.hpp"
#include "services/skills/service_state.hpp"
#include "services/skills/sync.hpp"
#include "services/sync/protocol.hpp"
#include "database/maintenance.hpp"
#include "database/usage_queries.hpp"
#include "database/utilities.hpp"
#include "live/engine.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/private_temp.hpp"
#include "platform/spawn.hpp"
#include "proxy/media_sanitizer.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/usage/logger.hpp"
#include "services/accounts/agy_account_state.hpp"
#include "services/accounts/codebuddy/account.hpp"
#include "services/accounts/workbuddy/account.hpp"
#include "services/terminal/launcher.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/accounts/dsh/dsh_account.hpp"
#include "services/accounts/kimi/kimi_oauth.hpp"
#include "services/accounts/qoder/qoder_auth.hpp"
#include "services/accounts/codex_oauth/switch_ops.hpp"
#include "services/accounts/copilot/manager.hpp"
#include "services/accounts/copilot/usage_slots.hpp"
#include "services/accounts/xai_oauth/manager.hpp"
#include "services/accounts/xai_oauth/quota.hpp"
#include "services/accounts/agy/service.hpp"
#include "services/accounts/agy/state.hpp"
#include "services/app_context.hpp"
#include "services/tray/runtime.hpp"
#include "services/usage/session_import/codex/pass.hpp"
#include "services/mcp/mcp_service.hpp"
#include "services/pricing/model_pricing.hpp"
#include "services/accounts/claude/login.hpp"
#include "services/accounts/claude/service.hpp"
#include "services/provider/claude_official.hpp"
#include "services/provider/codex_direct.hpp"
#include "services/provider/common_config.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/icon.hpp"
#include "services/provider/import.hpp"
#include "services/provider/live.hpp"
#include "services/provider/omp_service.hpp"
#include "services/provider/pi_service.hpp"
#include "services/provider/service.hpp"
#include "services/provider/switch_locks.hpp"
#include "services/proxy/service.hpp"
#include "services/startup_records.hpp"
#include "services/updates/install.hpp"
#include "services/updates/update_service.hpp"
#include "services/usage/session_import/driver.hpp"
#include "session_manager/session_services.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "shell/application.hpp"
#include "shell/scheme_registration.hpp"
#include "shell/tray.hpp"
#include "shell/tray_host.hpp"
#include "shell/tray_compat.hpp"
#include "takeover/routes.hpp"
#include "takeover/stack.hpp"
#include "takeover/startup.hpp"
#include "tools/all_writers.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/history/migrations.hpp"
#include "tools/codex/history/unify_task.hpp"
#include "tools/gemini/gemini_config.hpp"
#include "tools/grok/auth.hpp"
#include "tools/grok/config.hpp"
#include "tools/grok/login.hpp"
#include "tools/pi/pi_config.hpp"
#include "services/omo/omo_config.hpp"
#include "services/prompts/prompt_service.hpp"
#include "tools/prompt_files.hpp"

namespace tallowby::app {

namespace fs = std::filesystem;

namespace {

// The main window's notice that the database file was found damaged while the program ran.
constexpr std::string_view kDatabaseDamagedEvent = "database-damaged";

constexpr const char* kAppUserModelId = "com.quillmark.tallowby";

// ---- Steps 1 to 9 ----

void startup_step_install_crypto_provider() {
  // OpenSSL keeps one process-wide default provider; initialising again is a no-op.
  OPENSSL_init_ssl(0, nullptr);
}

// The application folder is private to the user (created 0700 when missing).
void create_log_folder(const fs::path& log_dir) {
  std::error_code ec;
  if (auto dir = settings::ensure_app_dir(); !dir) {
    std::fprintf(stderr, "创建日志目录失败: %s\n", dir.error().display().c_str());
    return;
  }
  if (::mkdir(log_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // A moved application directory may lack parents of its own.
    fs::create_directories(log_dir, ec);
  }
  if (ec) {
    std::fprintf(stderr, "创建日志目录失败: %s\n", os_error_text(ec).c_str());
  }
}

void startup_step_set_app_user_model_id() {
  // The Windows taskbar identity has no counterpart on this desktop.
  TLOG_DEBUG(kAppLog, "○ AppUserModelID {} not applicable on this platform", kAppUserModelId);
}

// ---- Steps 10 to 14 ----

// Step 10's load: the legacy multi-app file brought up to date (migrations applied and saved
// when they changed it), handed on as its written form.
Result<json::Value> read_legacy_config_file(const fs::path& path) {
  auto config = TRY(load_multi_app_config(path.parent_path(), tools::prompt_file_path));
  return multi_app_config_to_value(config);
}

Result<DbVersionCheck> read_db_file_user_version(const fs::path& db_path) {
  auto version = TRY(database::db_file_user_version(db_path));
  if (!version) {
    return DbVersionCheck{};
  }
  return DbVersionCheck{*version, true};
}

Result<database::Database> open_database_file(const fs::path& db_path,
                                              database::DatabaseHooks hooks) {
  return database::Database::init(
      database::InitOptions{.file = db_path, .hooks = std::move(hooks)});
}

// Returns false when the step ended the process (the user chose "Exit").
bool startup_step_legacy_config_check(const fs::path& config_path, const fs::path& db_path,
                                      const StartupHooks& hooks,
                                      std::optional<json::Value>& loaded) {
  std::error_code ec;
  if (!fs::exists(config_path, ec) || fs::exists(db_path, ec)) {
    return true;
  }
  TLOG_INFO(kAppLog, "检测到旧版配置文件，验证配置文件...");
  while (true) {
    auto config = hooks.load_legacy_config(config_path);
    if (config) {
      TLOG_INFO(kAppLog, "✓ 配置文件加载成功");
      loaded = std::move(*config);
      return true;
    }
    std::string text = config.error().display();
    TLOG_ERROR(kAppLog, "加载旧配置文件失败: {}", text);
    if (!hooks.migration_dialog(text)) {
      TLOG_INFO(kAppLog, "用户选择退出程序");
      hooks.exit_process(1);
      return false;
    }
    TLOG_INFO(kAppLog, "用户选择重试加载配置文件");
  }
}

// Returns true when the database is too new and start-up must end here.
bool startup_step_db_version_precheck(shell::Application& app, const fs::path& db_path,
                                      const StartupHooks& hooks) {
  auto check = hooks.db_file_user_version(db_path);
  if (!check) {
    TLOG_WARN(kAppLog, "预检数据库版本失败，继续正常初始化流程: {}", check.error().display());
    return false;
  }
  if (!check->too_new) {
    return false;
  }
  TLOG_WARN(kAppLog, "数据库版本过新（v{}），引导用户在应用内升级应用", check->version);
  services::InitError record;
  record.path = db_path.string();
  record.error = fmt::format("数据库版本过新（{}），当前应用仅支持 {}，请升级应用后再尝试。",
                             check->version, kSupportedDbVersion);
  record.kind = "db_version_too_new";
  record.db_version = check->version;
  record.supported_version = kSupportedDbVersion;
  services::set_init_error(std::move(record));
  if (auto main = app.window(shell::kMainWindow)) {
    (void)main->set_skip_taskbar(false);
    fit_to_monitor(app, *main);
    (void)main->show();
    (void)main->set_focus();
  }
  return true;
}

// The database dialog after the database could not be used: true for "Retry"; "Exit" ends the
// process.
bool retry_after_database_failure(const std::string& text, const fs::path& db_path,
                                  const StartupHooks& hooks) {
  TLOG_ERROR(kAppLog, "Failed to init database: {}", text);
  if (!hooks.database_dialog(text, db_path.string())) {
    TLOG_INFO(kAppLog, "用户选择退出程序");
    hooks.exit_process(1);
    return false;
  }
  TLOG_INFO(kAppLog, "用户选择重试初始化数据库");
  return true;
}

// Nothing when the step ended the process (the user chose "Exit").
std::optional<database::Database> startup_step_open_database(
    const fs::path& db_path, const StartupHooks& hooks,
    const std::shared_ptr<UsageEventNotifier>& usage_notifier,
    const std::shared_ptr<services::DatabaseDamage>& damage, shell::Application& app) {
  // The interface shows the damage at once, and a window opened later asks for the kept report.
  // The report comes while the statement that met it holds the connection: the event leaves
  // from the main executor.
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  auto damage_found = [weak, damage](const database::DamageReport& report) {
    auto a = weak.lock();
    if (!a || !damage->record(report)) {
      return;
    }
    json::Value payload = services::to_json(report);
    a->runtime().post_main([weak, payload = std::move(payload)] {
      if (auto app = weak.lock()) {
        (void)app->emit(kDatabaseDamagedEvent, payload);
      }
    });
  };
  while (true) {
    // A damage of an earlier round was answered by the Retry/Exit dialog.
    damage->clear();
    auto opened = hooks.open_database(
        db_path,
        startup_database_hooks([usage_notifier] { usage_notifier->notify(); }, damage_found));
    if (opened) {
      // Rows of the request log that a damaged or refusing database left in the spool.
      if (auto replayed = proxy::usage::replay_request_log_spool(*opened); !replayed) {
        TLOG_WARN(kAppLog, "Request-log spool not replayed: {}", replayed.error().display());
      }
      return std::move(*opened);
    }
    if (!retry_after_database_failure(opened.error().display(), db_path, hooks)) {
      return std::nullopt;
    }
  }
}

// SQLite reads a zero-length file as an empty database, so the open sets it up afresh; the user
// hears about it because a file that lost its content usually held providers.
bool database_file_is_empty(const fs::path& db_path) {
  std::error_code ec;
  return fs::is_regular_file(db_path, ec) && fs::file_size(db_path, ec) == 0 && !ec;
}

void report_empty_database_initialized(const fs::path& db_path) {
  TLOG_WARN(kAppLog, "数据库文件为空（0 字节），已按新数据库初始化: {}", db_path.string());
  services::record_startup_notice(services::StartupNotice{
      services::kEmptyDatabaseNotice,
      "The database file was empty (0 bytes) and has been set up as a new database.",
      db_path.string()});
}

// A statement of the steps since the open found the file damaged; the connection has refused
// every write since then.
bool database_found_damaged(const database::Database& db) {
  auto guard = db.lock_conn();
  return guard && (*guard)->damaged();
}

constexpr const char* kDamagedDatabaseText = "database disk image is malformed";

void startup_step_apply_log_config(const database::Database& db) {
  database::dao::apply_stored_log_config(db);
}

Status migrate_legacy_json_config(const database::Database& db, const json::Value& loaded) {
  auto config = multi_app_config_from_value(loaded);
  if (!config) {
    return fail(AppError::json(kLegacyConfigFile, config.error().message));
  }
  return app::migrate_legacy_json_config(db, *config);
}

void startup_step_migrate_legacy_config(const database::Database& db, const fs::path& config_path,
                                        std::optional<json::Value> loaded) {
  if (!loaded) {
    return;
  }
  TLOG_INFO(kAppLog, "开始执行数据迁移...");
  auto migrated = migrate_legacy_json_config(db, *loaded);
  if (!migrated) {
    TLOG_ERROR(kAppLog, "配置迁移失败: {}，将从现有配置导入", migrated.error().display());
    return;
  }
  TLOG_INFO(kAppLog, "✓ 配置迁移成功");
  services::mark_legacy_migration_succeeded();
  fs::path archived = config_path;
  archived += ".migrated";
  std::error_code ec;
  fs::rename(config_path, archived, ec);
  if (ec) {
    TLOG_WARN(kAppLog, "归档旧配置文件失败: {}", AppError::io(config_path.string(), ec).display());
  } else {
    TLOG_INFO(kAppLog, "✓ 旧配置已归档为 config.json.migrated");
  }
}

// ---- Steps 15 to 28 ----

// The proxy service is held by the application context, which is built beside this state.
std::shared_ptr<store::AppState> startup_step_create_app_state(database::Database db) {
  auto state = std::make_shared<store::AppState>();
  state->db = std::move(db);
  return state;
}

// The one ChatGPT (Codex) account manager: its store in the application folder, the marker
// beside the home application folder's other Codex files, Codex's folder as the user set it.
std::shared_ptr<services::accounts::codex_oauth::CodexOAuthManager>
startup_step_create_codex_oauth_manager(const core::ServiceEndpoints& endpoints,
                                        std::shared_ptr<proxy::OutboundClients> outbound) {
  namespace oauth = services::accounts::codex_oauth;
  auto manager = oauth::CodexOAuthManager::create(oauth::CodexOAuthEnv{
      .app_dir = settings::app_config_dir(),
      .live_files =
          [] {
            return tools::codex::LiveAuthFiles{
                .codex_dir = tools::codex::codex_config_dir(
                    core::get_home_dir(), settings::config_dir_override(models::AppType::Codex)),
                .app_dir = live::home_app_dir()};
          },
      .token_endpoint = {.client = [outbound] { return outbound->global_http_client(); },
                         .auth_origin = endpoints.openai_auth},
  });
  return manager;
}
// The one GitHub Copilot account manager: its store in the application folder, GitHub and the
// Copilot API at the configured origins, requests on the outbound clients (no redirects).
std::shared_ptr<services::accounts::copilot::CopilotAuthState>
startup_step_create_copilot_auth_manager(const core::ServiceEndpoints& endpoints,
                                         std::shared_ptr<proxy::OutboundClients> outbound) {
  namespace cp = services::accounts::copilot;
  auto state = std::make_shared<cp::CopilotAuthState>();
  state->manager = cp::CopilotAuthManager::create(cp::CopilotAuthEnv{
      .app_dir = settings::app_config_dir(),
      .hosts = cp::CopilotHosts::from(endpoints),
      .global_client = [outbound] { return outbound->global_http_client(); },
      .client_for_url = [outbound](std::string_view url) { return outbound->http_client_for_url(url); },
      .now = {},
  });
  return state;
}


// The one xAI account manager: its store in the application folder, the Grok CLI's auth.json
// where the user keeps the Grok folder, the Grok login stash beside the other live files.
std::shared_ptr<services::accounts::xai_oauth::XaiOAuthManager>
startup_step_create_xai_oauth_manager(const core::ServiceEndpoints& endpoints,
                                      std::shared_ptr<proxy::OutboundClients> outbound) {
  namespace xai = services::accounts::xai_oauth;
  return xai::XaiOAuthManager::create(xai::XaiOAuthEnv{
      .app_dir = settings::app_config_dir(),
      .client = [outbound] { return outbound->global_http_client(); },
      .signin_origin = endpoints.xai_auth_issuer,
      .grok_auth_path =
          [] {
            return tools::grok::grok_auth_json_path(tools::grok::grok_config_dir(
                settings::config_dir_override(models::AppType::GrokBuild), core::get_home_dir()));
          },
      .grok_stash_path = tools::grok::grok_login_stash_path(core::get_home_dir()),
      .now_ms = {},
  });
}
void startup_step_recover_pending_live_writes(const database::Database& db) {
  const fs::path home = live::home_app_dir();
  mode::recover_live_writes_at_startup(home, mode::publish_step_for(db));
  // A configured app folder elsewhere holds the database and the stores: swept the same way.
  const fs::path config_dir = settings::app_config_dir();
  if (core::fs::path_compare_key(config_dir) != core::fs::path_compare_key(home)) {
    mode::sweep_app_temp_files(home, config_dir);
  }
}
// Launch sockets and settings folders of terminals that never started or were killed.
void startup_step_sweep_terminal_launches() {
  if (auto dir = platform::private_temp_dir()) {
    services::terminal::sweep_launch_leftovers(*dir);
  }
}
// What the tools' writes left for later (Claude Code's blanked entries a switch meant to remove),
// once the journals are settled.
void startup_step_cleanup_claude_tombstones(const tools::ToolWriterTable& writers) {
  for (const auto& [app, tool] : writers) {
    if (tool.after_recovery) {
      tool.after_recovery();
    }
  }
}
void startup_step_init_default_skill_repos(const database::Database& db) {
  auto n = database::dao::init_default_skill_repos(db);
  if (!n) {
    TLOG_WARN(kAppLog, "✗ Failed to initialize default skill repos: {}", n.error().display());
  } else if (*n > 0) {
    TLOG_INFO(kAppLog, "✓ Initialized {} default skill repositories", *n);
  }
}

void startup_step_skills_ssot_migration(const database::Database& db,
                                        services::skills::SkillsLock& skills_lock) {
  auto flag = database::dao::get_setting(db, database::dao::kSkillsMigrationPendingKey);
  if (!flag) {
    TLOG_WARN(kAppLog, "✗ Failed to read skills migration flag: {}", flag.error().display());
    return;
  }
  if (!*flag || (**flag != "1" && **flag != "true")) {
    return;
  }
  auto skills = database::dao::get_all_skills(db);
  if (skills && !skills->empty()) {
    TLOG_INFO(kAppLog,
              "Detected skills_ssot_migration_pending but skills table not empty; skipping auto "
              "import.");
    (void)database::dao::set_setting(db, database::dao::kSkillsMigrationPendingKey, "false");
    return;
  }
  auto count = services::skills::migrate_skills_to_ssot(
      {db, skills_lock, services::skills::create_dir_symlink});
  if (!count) {
    TLOG_WARN(kAppLog, "✗ Failed to auto import legacy skills to SSOT: {}",
              count.error().display());
    services::record_skills_migration_error(count.error().display());
    return;
  }
  TLOG_INFO(kAppLog, "✓ Auto imported {} skill(s) into SSOT", *count);
  if (*count > 0) {
    services::record_skills_migration_count(*count);
  }
  (void)database::dao::set_setting(db, database::dao::kSkillsMigrationPendingKey, "false");
}

bool startup_step_providers_table_empty(const database::Database& db) {
  return database::dao::startup_providers_table_empty(db);
}
// Each switched tool (and Copilot) without a card gets the card "default" from its live files.
void startup_step_import_live_configs(const database::Database& db,
                                      const tools::ToolWriterTable& writers) {
  for (models::AppType app : models::kAllAppTypes) {
    if (models::app_type_info(app).additive_mode && app != models::AppType::Copilot) {
      continue;
    }
    const std::string_view id = models::app_type_id(app);
    auto needs = commands::needs_default_import(db, app);
    if (!needs || !*needs) {
      TLOG_DEBUG(kAppLog, "○ {} already has providers; live import skipped", id);
      continue;
    }
    auto imported = services::provider::import_default_config(db, writers, app);
    if (!imported) {
      TLOG_DEBUG(kAppLog, "○ No live config to import for {}: {}", id, imported.error().display());
    } else if (*imported) {
      TLOG_INFO(kAppLog, "✓ Imported live config for {} as default provider", id);
    } else {
      TLOG_DEBUG(kAppLog, "○ {} already has providers; live import skipped", id);
    }
  }
}
// Writes the DeepSeek harness profiles from the database once a harness writer is registered.
void startup_step_init_dsh_profiles(const database::Database& db,
                                    const tools::ToolWriterTable& writers) {
  if (tools::find_writers(writers, models::AppType::Dsh) == nullptr) {
    TLOG_DEBUG(kAppLog, "○ DeepSeek harness profiles: no harness writer registered, skipped");
    return;
  }
  if (auto synced = services::provider::sync_dsh_live_config(db, writers); !synced) {
    TLOG_WARN(kAppLog, "Initializing DeepSeek Harness profiles failed: {}",
              synced.error().display());
  }
}
void startup_step_seed_official_providers(const database::Database& db) {
  database::dao::startup_seed_official_providers(db, kAppLog);
}
// Moves Codex's conversation history between provider buckets on a blocking worker; start-up
// does not wait for it.
void start_codex_history_migration_task(const database::Database& db) {
  tools::codex::history::HistoryEnv env = tools::codex::history::current_history_env();
  boost::asio::post(runtime::Runtime::global().blocking_pool(), [db, env = std::move(env)] {
    tools::codex::history::run_codex_history_startup_migrations(db, env);
  });
}
void startup_step_first_run_notice(bool providers_empty, const ShellSettings& settings) {
  if (providers_empty && !settings.first_run_notice_confirmed.value_or(false)) {
    TLOG_INFO(kAppLog, "✓ First-run welcome notice pending");
  }
}
// The providers six tools keep in their own files, each synchronised under its tool's switch
// lock; one tool's failure does not stop the others.
void startup_step_sync_tool_providers(const database::Database& db,
                                      services::SwitchLocks& switch_locks,
                                      runtime::Runtime& runtime) {
  namespace provider = services::provider;
  struct Sync {
    models::AppType app;
    std::string_view word;
    std::string_view source;  // "live" or "native"
    std::function<Result<std::size_t>()> run;
  };
  const Sync syncs[] = {
      {models::AppType::OpenCode, "OpenCode", "live",
       [&db] { return provider::import_opencode_providers(db); }},
      {models::AppType::OpenClaw, "OpenClaw", "live",
       [&db] { return provider::import_openclaw_providers(db); }},
      {models::AppType::Hermes, "Hermes", "live",
       [&db] { return provider::import_hermes_providers(db); }},
      {models::AppType::Pi, "Pi", "native",
       [&db]() -> Result<std::size_t> {
         return provider::sync_pi_providers(db, TRY(tools::pi::pi_current_state()));
       }},
      {models::AppType::Omp, "Oh My Pi", "native",
       [&db] { return provider::sync_omp_providers(db); }},
      {models::AppType::ZCode, "ZCode", "live",
       [&db] { return provider::import_zcode_providers(db); }},
  };
  for (const Sync& sync : syncs) {
    auto guard = services::switch_lock_acquire_blocking(switch_locks, runtime, sync.app);
    auto n = guard ? sync.run() : Result<std::size_t>(fail(std::move(guard.error())));
    if (guard) {
      guard->unlock();
    }
    if (!n) {
      TLOG_WARN(kAppLog, "✗ Failed to import {} providers: {}", sync.word, n.error().display());
    } else if (*n > 0) {
      TLOG_INFO(kAppLog, "✓ Synced {} {} provider(s) from {} config", *n, sync.word, sync.source);
    } else {
      TLOG_DEBUG(kAppLog, "○ No {} provider changes from {} config", sync.word, sync.source);
    }
  }
}
// OpenCode's OMO and OMO Slim files, each only while its category has no card yet.
void startup_step_import_omo_configs(const database::Database& db) {
  for (const auto* variant :
       {&services::omo::omo_variant_omo(), &services::omo::omo_variant_slim()}) {
    auto providers = database::dao::list_providers(db, models::AppType::OpenCode);
    if (!providers) {
      continue;
    }
    bool present = false;
    for (const auto& [id, p] : *providers) {
      present = present || p.category == variant->category;
    }
    if (present) {
      continue;
    }
    auto imported = services::omo::import_omo_config_on_start(db, *variant);
    if (imported) {
      TLOG_INFO(kAppLog, "✓ Imported {} config from local as provider '{}'",
                variant->display_name, imported->id);
    } else if (imported.error().kind == ErrorKind::OmoConfigNotFound) {
      TLOG_DEBUG(kAppLog, "○ No {} config to import", variant->display_name);
    } else {
      TLOG_WARN(kAppLog, "✗ Failed to import {} config from local: {}", variant->display_name,
                imported.error().display());
    }
  }
}
// The servers the six directly written tools already hold, when the list is still empty.
void startup_step_import_mcp_servers(const database::Database& db,
                                     const tools::McpWriterTable& mcp_writers) {
  auto empty = database::mcp_servers_table_empty(db);
  if (!empty || !*empty) {
    return;
  }
  TLOG_INFO(kAppLog, "MCP table empty, importing from live configurations...");
  const services::mcp::McpServiceDeps deps{.db = db, .writers = mcp_writers};
  const std::pair<models::AppType, std::string_view> tools[] = {
      {models::AppType::Claude, "Claude"},     {models::AppType::Codex, "Codex"},
      {models::AppType::Gemini, "Gemini"},     {models::AppType::GrokBuild, "Grok Build"},
      {models::AppType::OpenCode, "OpenCode"}, {models::AppType::Hermes, "Hermes"}};
  for (const auto& [app, name] : tools) {
    auto n = services::mcp::import_mcp_servers_from_app(deps, app);
    if (!n) {
      TLOG_WARN(kAppLog, "✗ Failed to import {} MCP: {}", name, n.error().display());
    } else if (*n > 0) {
      TLOG_INFO(kAppLog, "✓ Imported {} MCP server(s) from {}", *n, name);
    } else {
      TLOG_DEBUG(kAppLog, "○ No {} MCP servers found to import", name);
    }
  }
}
// The tools' prompt files, when no tool has a prompt yet.
void startup_step_import_prompts(const database::Database& db) {
  auto empty = database::prompts_table_empty(db);
  if (!empty || !*empty) {
    return;
  }
  TLOG_INFO(kAppLog, "Prompts table empty, importing from live configurations...");
  const services::prompts::PromptDeps deps{.db = db};
  for (models::AppType app : services::prompts::first_launch_import_order()) {
    const std::string_view id = models::app_type_id(app);
    auto n = services::prompts::import_prompts_on_first_launch(deps, app);
    if (!n) {
      TLOG_WARN(kAppLog, "✗ Failed to import prompt for {}: {}", id, n.error().display());
    } else if (*n > 0) {
      TLOG_INFO(kAppLog, "✓ Imported {} prompt(s) for {}", *n, id);
    } else {
      TLOG_DEBUG(kAppLog, "○ No prompt file found for {}", id);
    }
  }
}

// Steps 13 to 28, everything that reads or fills the database before the tray.
std::shared_ptr<store::AppState> startup_steps_with_database(
    const database::Database& db, const fs::path& config_path, std::optional<json::Value> legacy,
    const tools::ToolWriterTable& writers, const tools::McpWriterTable& mcp_writers,
    services::SwitchLocks& switch_locks, services::skills::SkillsLock& skills_lock,
    runtime::Runtime& runtime, const StartupHooks& hooks) {
  startup_step_apply_log_config(db);
  startup_step_migrate_legacy_config(db, config_path, std::move(legacy));
  auto state = startup_step_create_app_state(db);
  startup_step_recover_pending_live_writes(db);
  startup_step_sweep_terminal_launches();
  startup_step_cleanup_claude_tombstones(writers);
  startup_step_init_default_skill_repos(db);
  startup_step_skills_ssot_migration(db, skills_lock);
  const bool providers_empty = startup_step_providers_table_empty(db);
  startup_step_import_live_configs(db, writers);
  startup_step_init_dsh_profiles(db, writers);
  startup_step_seed_official_providers(db);
  if (hooks.start_codex_history_migration) {
    hooks.start_codex_history_migration(db);
  }
  startup_step_first_run_notice(providers_empty, shell_settings_snapshot());
  startup_step_sync_tool_providers(db, switch_locks, runtime);
  startup_step_import_omo_configs(db);
  startup_step_import_mcp_servers(db, mcp_writers);
  startup_step_import_prompts(db);
  return state;
}

// ---- Steps 29 to 37 ----

void startup_step_retired_app_config_dir_migration(shell::Application& app) {
  if (auto st = commands::retired_app_config_dir_migration(); !st) {
    TLOG_WARN(kAppLog, "迁移 app_config_dir 失败: {}", st.error().display());
  }
}

bool startup_step_deep_links(shell::Application& app, const std::vector<std::string>& args,
                             const std::vector<std::string>& url_schemes,
                             const StartupHooks& hooks) {
  TLOG_INFO(kAppLog, "=== Registering deep-link URL handler ===");
  pending_deeplinks(app);
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  app.listen(kOpenUrlEvent, [weak](const shell::EventMessage& msg) {
    if (auto a = weak.lock()) {
      handle_open_url_event(*a, msg);
    }
  });
  shell::register_url_schemes_at_startup(url_schemes);
  TLOG_INFO(kAppLog, "✓ Deep-link URL handler registered");
  auto links = hooks.start_links ? hooks.start_links(args) : Result<std::vector<std::string>>(args);
  if (!links) {
    TLOG_WARN(kAppLog, "读取启动时的深链接失败: {}", links.error().display());
    return false;
  }
  for (const auto& url : *links) {
    if (handle_deep_link_url(app, url, true, "get_current")) {
      return true;
    }
  }
  return false;
}

// The icon on the desktop's session bus, when one answers; clicks come back on the main executor.
void attach_desktop_tray(shell::Application& app, shell::TrayRegistry& tray) {
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  const auto on_main = [weak](std::function<void(shell::Application&)> fn) {
    return [weak, fn = std::move(fn)] {
      if (auto a = weak.lock()) {
        a->runtime().post_main([a, fn] { fn(*a); });
      }
    };
  };
  const auto icon_event = [on_main](TrayIconEvent event) {
    return on_main([event](shell::Application& a) { handle_tray_icon_event(a, event); });
  };
  shell::DesktopTrayHandlers handlers;
  handlers.menu_clicked = [weak](const std::string& id) {
    if (auto a = weak.lock()) {
      a->runtime().post_main([a, id] { handle_tray_menu_event(*a, id); });
    }
  };
  handlers.left_click = icon_event({.kind = TrayIconEvent::Kind::Click});
  handlers.right_click = [on_main](std::int32_t x, std::int32_t y) {
    const TrayIconEvent event{.kind = TrayIconEvent::Kind::Click,
                              .button = TrayIconEvent::Button::Right,
                              .icon = {static_cast<double>(x), static_cast<double>(y), 1, 1}};
    on_main([event](shell::Application& a) { handle_tray_icon_event(a, event); })();
  };
  handlers.middle_click = icon_event({.kind = TrayIconEvent::Kind::Click,
                                      .button = TrayIconEvent::Button::Middle});
  handlers.pointer_entered = icon_event({.kind = TrayIconEvent::Kind::Enter});
  if (auto desktop = shell::DesktopTray::attach(tray, std::string(kTrayIconId),
                                                app.runtime().io_executor(), std::move(handlers))) {
    app.manage(std::move(desktop));
  }
}

Status startup_step_tray(shell::Application& app, const store::AppState& state,
                         const ShellSettings& settings) {
  auto tray = app.state<shell::TrayRegistry>();
  if (!tray) {
    tray = std::make_shared<shell::TrayRegistry>();
    app.manage(tray);
  }
  if (!app.state<services::tray::TrayRuntime>()) {
    auto runtime = std::make_shared<services::tray::TrayRuntime>();
    runtime->lightweight_active = [] { return lightweight_mode_active(); };
    app.manage(std::move(runtime));
  }
  connect_tray_panel(app);
  shell::TrayIcon icon;
  icon.id = kTrayIconId;
  icon.tooltip = kTrayTooltip;
  TRY_VOID(tray->add(std::move(icon)));
  // The first menu (native-menu mode) and the tooltip; with no tray host the logical icon
  // keeps them.
  commands::rebuild_tray_menu(&app);
  attach_desktop_tray(app, *tray);
  return {};
}

void startup_step_sync_workers(shell::Application& app, const database::Database& db) {
  shell::install_tray_window_subclass(app.shared_from_this());
  // Each worker's slot is filled once, so each gets the open database now.
  start_webdav_sync_worker(std::make_shared<database::Database>(db), app.shared_from_this());
  start_s3_sync_worker(std::make_shared<database::Database>(db), app.shared_from_this());
}

// The application context, managed on `app` for the services and the command handlers.
void startup_step_build_app_context(shell::Application& app, const database::Database& db,
                                    std::shared_ptr<platform::CredentialStore> credentials,
                                    std::shared_ptr<settings::SettingsStore> settings,
                                    tools::ToolWriterTable writers,
                                    tools::McpWriterTable mcp_writers,
                                    std::shared_ptr<services::SwitchLocks> switch_locks,
                                    std::shared_ptr<services::skills::SkillsLock> skills_lock,
                                    const core::ServiceEndpoints& endpoints,
                                    std::shared_ptr<proxy::OutboundClients> outbound,
                                    std::shared_ptr<services::accounts::codex_oauth::CodexOAuthManager> codex_oauth,
                                    std::shared_ptr<services::accounts::copilot::CopilotAuthState> copilot_auth,
                                    std::shared_ptr<services::accounts::xai_oauth::XaiOAuthManager> xai_oauth,
                                    std::shared_ptr<services::DatabaseDamage> database_damage) {
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  // The signed-in accounts behind the cards bound to them, and the Codex quota gate's usage.
  auto managed_accounts =
      make_managed_accounts({.codex = codex_oauth,
                             .copilot = std::move(copilot_auth),
                             .xai = xai_oauth,
                             .client = [outbound] { return outbound->global_http_client(); },
                             .endpoints = endpoints});
  app.manage(services::make_app_context({
      .db = db,
      .credentials = std::move(credentials),
      .settings = std::move(settings),
      .runtime = app.runtime(),
      .emit = [weak](std::string_view event, std::optional<json::Value> payload) -> Status {
        if (auto a = weak.lock()) {
          return a->emit(event, std::move(payload));
        }
        return {};
      },
      .tool_writers = std::move(writers),
      .mcp_writers = std::move(mcp_writers),
      .switch_locks = std::move(switch_locks),
      // Made by the context: hook slots with their defaults until the modules that own them are
      // built.
      .provider_hooks = nullptr,
      .endpoints = endpoints,
      .outbound = std::move(outbound),
      .stack_routes = std::make_shared<const proxy::StackRoutes>(takeover::proxy_stack_routes()),
      .managed_accounts = std::move(managed_accounts),
      .skills_lock = std::move(skills_lock),
      .database_damage = std::move(database_damage),
  }));
  app.state<services::AppContext>()->codex_oauth = std::move(codex_oauth);
  app.state<services::AppContext>()->xai_oauth = std::move(xai_oauth);
  services::accounts::xai_oauth::bind_xai_usage_services(*app.state<services::AppContext>());
  takeover::bind_route_and_stack_hooks(app.state<services::AppContext>());
  // The managed Claude accounts behind the official Claude card's sign-in switch.
  if (auto ctx = app.state<services::AppContext>()) {
    auto proxy_url = [db = ctx->db]() -> std::optional<std::string> {
      auto stored = database::dao::load_global_proxy_url(db);
      return stored ? *stored : std::nullopt;
    };
    *ctx->provider_hooks->claude_accounts = services::provider::with_defaults(
        services::accounts::claude::make_claude_account_service(std::move(proxy_url)));
  }
  // After a switch the provider service writes the tool's stored MCP servers into it again.
  if (auto ctx = app.state<services::AppContext>()) {
    std::weak_ptr<services::AppContext> weak_ctx = ctx;
    ctx->provider_hooks->reproject_mcp = [weak_ctx](models::AppType tool) -> Status {
      auto context = weak_ctx.lock();
      if (!context) {
        return {};
      }
      return services::mcp::reproject_claude_mcp(services::mcp::mcp_service_deps(*context), tool);
    };
    ctx->provider_hooks->sync_all_mcp = [weak_ctx]() -> Status {
      auto context = weak_ctx.lock();
      if (!context) {
        return {};
      }
      return services::mcp::sync_all_enabled_to_apps(services::mcp::mcp_service_deps(*context));
    };
    // ... and re-syncs the tool's skills folder with the skill store (per-skill failures are
    // logged by the re-sync; only a failure of the whole tool reaches the switch).
    ctx->provider_hooks->project_skills = [weak_ctx](models::AppType tool) -> Status {
      auto context = weak_ctx.lock();
      if (!context) {
        return {};
      }
      return services::skills::project_tool_skills(services::skills::skill_env(*context), tool);
    };
  }
  app.manage(session_manager::make_session_services(
      settings::app_config_dir(), [weak](std::string_view event, const json::Value& payload) {
        if (auto a = weak.lock()) {
          (void)a->emit(event, payload);
        }
      }));
}

void startup_step_register_states(shell::Application& app, std::shared_ptr<store::AppState> state) {
  app.manage(state);
  // The one pending Kimi Code device sign-in.
  app.manage(std::make_shared<services::accounts::kimi::KimiOAuthState>());
  // The one pending DeepSeek harness browser sign-in.
  app.manage(std::make_shared<services::accounts::dsh::DshLoginState>());
  // The Qoder save lock and the Qoder sign-ins under way.
  app.manage(std::make_shared<services::accounts::qoder::QoderAuthState>());
  // The skill service's caches and its repository token store (the Secret Service where one
  // answers, else the program's 0600 credential file).
  if (auto ctx = app.state<services::AppContext>()) {
    app.manage(services::skills::make_skill_service_state(ctx->credentials));
  }
  // The Copilot account manager as the managed state CopilotAuthState, and the usage roads'
  // Copilot slots over it.
  if (state->copilot_auth) {
    if (auto ctx = app.state<services::AppContext>()) {
      services::accounts::copilot::bind_copilot_usage_services(*ctx->usage_services,
                                                               state->copilot_auth->manager);
    }
    app.manage(state->copilot_auth);
    TLOG_INFO(kAppLog, "✓ CopilotAuthManager initialized");
  }
  // The Codex account manager as the managed state CodexOAuthState.
  if (state->codex_oauth) {
    app.manage(state->codex_oauth);
    TLOG_INFO(kAppLog, "✓ CodexOAuthManager initialized");
  }
  // The xAI account manager as the managed state XaiOAuthState, over the same handle.
  if (state->xai_oauth) {
    app.manage(state->xai_oauth);
    // The sign-in centre's pending xAI device sign-ins.
    app.manage(std::make_shared<commands::auth::XaiDeviceLogins>());
    TLOG_INFO(kAppLog, "✓ XaiOAuthManager initialized");
  }
  // The Antigravity account state (its store, agy's credential, the add-account flows), and the
  // provider service's view of it through which it switches sign-ins.
  if (auto context = app.state<services::AppContext>()) {
    namespace agy = services::accounts::agy_account;
    std::shared_ptr<agy::AgyAccountState> accounts = agy::open_agy_account_state(*context);
    agy::fill_agy_account_hooks(*context->provider_hooks->agy_accounts, accounts);
    agy::bind_agy_usage_services(*context, accounts);
    app.manage(accounts);
    app.manage(context->provider_hooks->agy_accounts);
  }
  // The WorkBuddy and CodeBuddy account states ("workbuddyState", "codebuddyState").
  std::shared_ptr<services::accounts::codebuddy::CodebuddyAccountState> codebuddy_state;
  if (auto ctx = app.state<services::AppContext>(); ctx && ctx->credentials) {
    namespace wb = services::accounts::workbuddy;
    namespace cb = services::accounts::codebuddy;
    app.manage(wb::new_workbuddy_account_state(settings::app_config_dir(), wb::workbuddy_paths(),
                                               ctx->credentials, &wb::workbuddy_is_running));
    codebuddy_state = cb::new_codebuddy_account_state(settings::app_config_dir(),
                                                      cb::codebuddy_auth_dir(), ctx->credentials);
    app.manage(codebuddy_state);
  }
  // An add-account flow that an exit cut short left CodeBuddy signed out: put its sign-in back.
  if (codebuddy_state) {
    BackgroundHooks hooks;
    hooks.restore_codebuddy_login = [codebuddy_state](const std::string& marker) {
      return services::accounts::codebuddy::restore_codebuddy_login(
          codebuddy_state->auth_dir, marker, codebuddy_state->lock_timings);
    };
    hooks.clear_codebuddy_login_marker = [codebuddy_state]() -> Status {
      services::accounts::codebuddy::clear_codebuddy_login_marker(*codebuddy_state);
      return {};
    };
    app.runtime().spawn(restore_codebuddy_login_on_start(codebuddy_state->app_dir, hooks));
  }
  // The pending Claude add-account sign-ins ("claudeState").
  {
    auto claude_state = std::make_shared<services::accounts::claude::ClaudeAccountState>();
    claude_state->app_dir = settings::app_config_dir();
    app.manage(std::move(claude_state));
  }
  // Finishes a Claude sign-in switch an exit cut short (its account service is a slot of the
  // provider hooks until the Claude accounts exist).
  if (auto ctx = app.state<services::AppContext>()) {
    services::provider::start_claude_switch_completion(*ctx->provider_hooks->claude_accounts,
                                                       ctx->db);
  }
}

// The outbound clients with the stored "global_proxy_url"; an unusable value is deleted and
// the clients follow the system proxy instead.
void startup_step_global_proxy(shell::Application& app) {
  auto context = app.state<services::AppContext>();
  if (!context || !context->outbound) {
    return;
  }
  auto stored = database::dao::load_global_proxy_url(context->db);
  std::optional<std::string> url = stored ? *stored : std::nullopt;
  auto applied = context->outbound->init_global_http_client(url);
  if (applied) {
    return;
  }
  TLOG_ERROR(kAppLog, "[GlobalProxy] [GP-005] Failed to initialize with saved config: {}",
             applied.error());
  if (url) {
    TLOG_WARN(kAppLog, "[GlobalProxy] [GP-006] Clearing invalid proxy config from database");
    if (auto cleared = database::dao::set_global_proxy_url(context->db, std::nullopt); !cleared) {
      TLOG_ERROR(kAppLog, "[GlobalProxy] [GP-007] Failed to clear invalid config: {}",
                 cleared.error().display());
    }
  }
  if (auto direct = context->outbound->init_global_http_client(std::nullopt); !direct) {
    TLOG_ERROR(kAppLog, "[GlobalProxy] [GP-008] Failed to initialize direct connection: {}",
               direct.error());
  }
}

// The proxy service's shell handle: events to every window and the tray menu refresh.
void startup_step_proxy_shell_handle(shell::Application& app) {
  auto context = app.state<services::AppContext>();
  if (!context || !context->proxy_service) {
    return;
  }
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  services::proxy::ShellHandle handle{
      .emit = [weak](std::string_view event, const json::Value& payload) -> Status {
        if (auto a = weak.lock()) {
          return a->emit(event, payload);
        }
        return {};
      },
      .refresh_tray_menu =
          [weak] {
            if (auto a = weak.lock()) {
              commands::rebuild_tray_menu(a.get());
            }
          },
  };
  // Start-up waits until the handle is held, before any event or tray refresh needs it.
  auto set = context->proxy_service->set_app_handle(std::move(handle));
  auto done = boost::asio::co_spawn(app.runtime().io(), std::move(set), boost::asio::use_future);
  done.get();
}
// The update service with its background check, and what its install needs of the program:
// the exit sequence, the detached start of the installer or new executable, the process end.
void startup_step_start_update_checker(shell::Application& app,
                                       const core::ServiceEndpoints& endpoints,
                                       std::function<void()> release_single_instance) {
  namespace upd = services::updates;
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  upd::UpdateDeps deps;
  deps.sites = {endpoints.update_main_site, endpoints.update_backup_site,
                endpoints.update_download_server};
  if (!endpoints.update_public_key.empty()) {
    deps.public_key = endpoints.update_public_key;
  }
  deps.client.ca_file = endpoints.update_ca_file;
  deps.auto_update_enabled = [] { return settings::settings_snapshot().auto_update_enabled; };
  deps.announce = [weak](const std::optional<upd::ReadyUpdateInfo>& info) {
    auto a = weak.lock();
    if (!a) {
      return;
    }
    json::Value payload = nullptr;
    if (info) {
      payload = json::Value{{"version", info->version}, {"notes", nullptr}};
    }
    if (auto st = a->emit(upd::kReadyEvent, payload); !st) {
      TLOG_WARN(kAppLog, "app-update-ready not sent: {}", st.error().display());
    }
    commands::rebuild_tray_menu(a.get());
  };
  auto service = std::make_shared<upd::UpdateService>(std::move(deps));
  app.manage(service);

  auto env = std::make_shared<upd::InstallEnv>();
  env->exe_path = []() -> Result<fs::path> {
    auto exe = platform::current_exe_path();
    if (!exe) {
      return fail(std::move(exe.error()));
    }
    return fs::path(*exe);
  };
  env->app_dir = settings::app_config_dir();
  env->exit_sequence = [weak, release_single_instance]() -> awaitable<void> {
    if (auto a = weak.lock()) {
      save_window_state_before_exit(*a);
      co_await exit_cleanup(a);
      checkpoint_database_wal(*a);
      remove_tray_icon(*a);
    }
    if (release_single_instance) {
      release_single_instance();
    }
  };
  env->start_detached = [](const fs::path& program, const std::vector<std::string>& argv) {
    return platform::start_detached(program, argv);
  };
  env->end_process = [](int code) {
    TLOG_INFO(kAppLog, "更新程序已启动，本进程退出");
    log::shutdown();
    std::_Exit(code);
  };
  app.manage(env);
  service->start_check_loop();
}
// The common-snippet migration on a blocking worker; the mode controller's start-up task takes
// it over once it exists. Start-up does not wait for it.
void start_common_config_migration_task(const database::Database& db,
                                        const tools::ToolWriterTable& writers) {
  boost::asio::post(runtime::Runtime::global().blocking_pool(), [db, writers] {
    try {
      services::provider::auto_extract_common_config_snippets(db, writers);
    } catch (const std::exception& e) {
      TLOG_ERROR(kAppLog, "common config snippet migration failed: {}", e.what());
    }
  });
}
// The mode controller's start-up task: restores every tool's takeover, then leaves the Codex
// model check, the database maintenance and the session-usage import running.
void startup_step_start_mode_controller(shell::Application& app) {
  auto context = app.state<services::AppContext>();
  if (!context || !context->proxy_service) {
    return;
  }
  takeover::ModeStartupHooks hooks;
  hooks.backups_dir = live::home_app_dir() / "backups";
  hooks.gemini_env = tools::gemini::gemini_env_path(core::get_home_dir());
  auto db = std::make_shared<database::Database>(context->db);
  runtime::Runtime* rt = &app.runtime();
  hooks.start_background_tasks = [db, rt, lock = context->session_usage_sync_lock] {
    BackgroundHooks background;
    background.periodic_db_maintenance = [](const DatabaseHandle& handle) {
      return database::periodic_db_maintenance(*handle);
    };
    background.session_usage_lock = lock;
    background.session_auto_sync_enabled = [] {
      return settings::settings_snapshot().session_auto_sync_enabled;
    };
    background.backfill_missing_usage_costs = [](const DatabaseHandle& handle) -> Status {
      TRY(database::backfill_missing_usage_costs(*handle));
      return {};
    };
    background.sync_all_session_usage = [](const DatabaseHandle& handle) {
      auto result = services::usage::session_import::sync_all_session_usage(*handle);
      return SessionUsageSyncReport{std::move(result.errors)};
    };
    rt->spawn(periodic_maintenance_loop(db, background));
    rt->spawn(session_usage_sync_loop(db, background));
  };
  app.runtime().spawn(takeover::mode_startup_task(context, std::move(hooks)));
}

void startup_step_main_window(shell::Application& app, const ShellSettings& settings,
                              bool deep_link_handled) {
  auto main = app.window(shell::kMainWindow);
  if (!main) {
    return;
  }
  (void)main->set_decorations(false);
  (void)main->set_shadow(true);
  fit_to_monitor(app, *main);
  if (settings.lightweight_mode && !deep_link_handled) {
    if (auto st = enter_lightweight_mode(app); st) {
      TLOG_INFO(kAppLog, "上次退出时在轻量模式，启动后已恢复");
    } else {
      TLOG_ERROR(kAppLog, "启动时恢复轻量模式失败: {}", st.error().display());
    }
    return;
  }
  if (settings.silent_startup) {
    if (main->hide()) {
      (void)app.emit(kVisibilityEvent);
    }
    (void)main->set_skip_taskbar(true);
    TLOG_INFO(kAppLog, "静默启动模式：主窗口已隐藏");
    return;
  }
  TLOG_INFO(kAppLog, "正常启动模式：等待主页面加载完成后显示主窗口");
}

}  // namespace

database::DatabaseHooks startup_database_hooks(
    std::function<void()> usage_log_recorded,
    std::function<void(const database::DamageReport&)> damage_found) {
  database::DatabaseHooks hooks;
  hooks.on_damage_found = std::move(damage_found);
  hooks.on_table_change = [](std::string_view table) {
    // Only the tables a sync carries wake the sync workers: the workers pass over every other
    // one, and a session-usage import changes the request log and its statistics a row at a
    // time (two wake-ups of the runtime per row otherwise).
    if (!services::sync::is_sync_trigger_table(table)) {
      return;
    }
    (void)send_sync_table_change(SyncTarget::WebDav, std::string(table));
    (void)send_sync_table_change(SyncTarget::S3, std::string(table));
  };
  hooks.on_usage_log_recorded = std::move(usage_log_recorded);
  hooks.sync_model_pricing_file = [](const database::Database& db) -> Status {
    TRY(services::pricing::sync_model_pricing_from_file(
        db, services::pricing::model_pricing_file_path()));
    return {};
  };
  hooks.rollup_cost_backfill = [](database::Connection& conn) -> Result<std::int64_t> {
    const std::uint64_t filled =
        TRY(database::backfill_usage_costs_on_connection(conn, std::nullopt));
    return static_cast<std::int64_t>(filled);
  };
  // The schema step that rebuilds Codex usage also forgets what the importer cached in memory.
  hooks.codex_usage_reset = [](database::Connection& conn) -> Status {
    return services::usage::session_import::codex::reset_codex_usage_on_connection(conn);
  };
  // Imported backups lose the custom icons that are not valid PNGs before they replace the data.
  hooks.import_cleanup = [](database::Connection& conn) -> Status {
    TRY_VOID(services::provider::sanitize_imported_icons(conn));
    return {};
  };
  return hooks;
}

StartupHooks default_startup_hooks() {
  StartupHooks h;
  h.db_file_user_version = read_db_file_user_version;
  h.open_database = open_database_file;
  h.load_legacy_config = read_legacy_config_file;
  h.migration_dialog = [](const std::string& text) { return show_migration_failure_dialog(text); };
  h.database_dialog = [](const std::string& text, const std::string& path) {
    return show_database_failure_dialog(text, path);
  };
  h.exit_process = [](int code) {
    log::shutdown();
    std::exit(code);
  };
  h.start_bridge = [](shell::Application&) -> Status { return {}; };
  h.start_codex_history_migration = start_codex_history_migration_task;
  h.start_common_config_migration = start_common_config_migration_task;
  return h;
}

Status setup_app(shell::Application& app, const StartupOptions& options) {
  const StartupHooks& hooks = options.hooks;

  // 1-3: crypto provider, directory override, application directory.
  startup_step_install_crypto_provider();
  (void)commands::read_app_config_dir_override();
  const fs::path app_dir = settings::app_config_dir();
  core::set_crash_log_dir(app_dir);
  // The settings store opens over the context's credential store before anything reads it.
  auto credentials =
      options.credentials ? options.credentials : services::open_app_credential_store();
  auto settings_store = std::make_shared<settings::SettingsStore>(credentials);

  // 4-6: logging.
  // The crash-log directory was just set to the application directory.
  const fs::path log_dir = app_dir / "logs";
  create_log_folder(log_dir);
  TRY_VOID(log::add_file_sink(log_dir, "tallowby", kLogFileMaxBytes, kLogFileCount));
  log::set_max_level(log::Level::Info);
  TLOG_INFO(kAppLog, "=== Tallowby v{} started ===", TALLOWBY_VERSION);

  // 7-8.
  (void)commands::read_app_config_dir_override();
  startup_step_set_app_user_model_id();
  // The usage writers' notifications reach the interface through the database's hook.
  auto usage_notifier = make_usage_event_notifier(app);
  app.manage(usage_notifier);

  // The interface can reach the program from here on (also after an early stop).
  TRY_VOID(hooks.start_bridge(app));

  // 9-14: legacy configuration and database.
  const fs::path db_path = app_dir / kDatabaseFile;
  const fs::path config_path = app_dir / kLegacyConfigFile;
  std::optional<json::Value> legacy;
  if (!startup_step_legacy_config_check(config_path, db_path, hooks, legacy)) {
    return {};
  }
  if (startup_step_db_version_precheck(app, db_path, hooks)) {
    return {};
  }
  bool empty_db_file = database_file_is_empty(db_path);
  std::shared_ptr<store::AppState> state;
  std::optional<database::Database> db;
  tools::ToolWriterTable writers;
  tools::McpWriterTable mcp_writers;
  // Made before the context so that start-up's own imports hold the same locks.
  auto switch_locks = std::make_shared<services::SwitchLocks>();
  // Start-up's skill migration and every later skill operation share one skills lock.
  auto skills_lock = std::make_shared<services::skills::SkillsLock>();
  // The outbound clients and the Codex account manager come before the tools' writers, whose
  // Codex switch installs the managed login of a card bound to an account.
  const core::ServiceEndpoints endpoints = startup_service_endpoints();
  auto outbound = proxy::OutboundClients::create(app.runtime());
  auto codex_oauth = startup_step_create_codex_oauth_manager(endpoints, outbound);
  auto copilot_auth = startup_step_create_copilot_auth_manager(endpoints, outbound);
  auto codex_accounts = std::make_shared<const tools::codex::CodexAccountOps>(
      services::provider::codex_account_ops_on_threads(
          services::accounts::codex_oauth::codex_switch_account_ops(codex_oauth, app.runtime())));
  // The xAI one too: Grok Build's switch signs the Grok CLI in with a bound account.
  auto xai_oauth = startup_step_create_xai_oauth_manager(endpoints, outbound);
  auto xai_accounts = std::make_shared<const tools::grok::GrokAccountOps>(
      services::accounts::xai_oauth::xai_grok_account_ops(xai_oauth, app.runtime()));
  // What the main connection finds damaged while running, kept for the interface.
  auto database_damage = std::make_shared<services::DatabaseDamage>();
  // A file found damaged by any step up to the imports takes the same Retry/Exit path as a
  // failed open; the open of the next round checks the file again.
  while (true) {
    db = startup_step_open_database(db_path, hooks, usage_notifier, database_damage, app);
    if (!db) {
      return {};
    }
    if (std::exchange(empty_db_file, false)) {
      report_empty_database_initialized(db_path);
    }
    const tools::WriterDeps writer_deps{.db = *db,
                                        .home = core::get_home_dir(),
                                        .app_dir = live::home_app_dir(),
                                        .settings = settings_store,
                                        .codex_accounts = codex_accounts,
                                        .xai_accounts = xai_accounts,
                                        .is_text_only_model = proxy::is_known_text_only_model};
    writers = tools::make_tool_writer_table(writer_deps);
    mcp_writers = tools::make_mcp_writer_table(writer_deps);
    state = startup_steps_with_database(*db, config_path, std::exchange(legacy, std::nullopt),
                                        writers, mcp_writers, *switch_locks, *skills_lock,
                                        app.runtime(), hooks);
    state->codex_oauth = codex_oauth;
    state->copilot_auth = copilot_auth;
    state->xai_oauth = xai_oauth;
    if (!database_found_damaged(*db)) {
      break;
    }
    state.reset();
    if (!retry_after_database_failure(kDamagedDatabaseText, db_path, hooks)) {
      return {};
    }
  }
  startup_step_build_app_context(app, *db, std::move(credentials), std::move(settings_store),
                                 std::move(writers), std::move(mcp_writers), switch_locks,
                                 skills_lock, endpoints, outbound, codex_oauth, copilot_auth,
                                 xai_oauth, database_damage);
  const ShellSettings settings = shell_settings_snapshot();

  // 29-31: directory override migration, deep links, tray.
  startup_step_retired_app_config_dir_migration(app);
  const bool deep_link_handled =
      startup_step_deep_links(app, options.start_args, options.url_schemes, hooks);
  TRY_VOID(startup_step_tray(app, *state, settings));

  // 32-35: sync workers, managed states, outbound proxy, background work.
  startup_step_sync_workers(app, *db);
  startup_step_register_states(app, std::move(state));
  startup_step_proxy_shell_handle(app);
  startup_step_global_proxy(app);
  startup_step_start_update_checker(app, endpoints, options.release_single_instance);
  startup_step_start_mode_controller(app);
  if (hooks.start_common_config_migration) {
    hooks.start_common_config_migration(*db, app.state<services::AppContext>()->tool_writers);
  }

  // 36-37: the main window's first visibility.
  startup_step_main_window(app, shell_settings_snapshot(), deep_link_handled);
  return {};
}

}  // namespace tallowby::app
