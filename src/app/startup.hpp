#pragma once
// The start-up sequence (`setup_app`), run once on the interface thread when the
// event loop is ready: logging, the legacy configuration check, the database
// with its Retry/Exit loop, the imports and migrations, deep links, the tray,
// the managed states, the background work and the main window's first
// visibility. Subsystems that are not built yet are named steps that log so.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "platform/credential_store.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::shell {
class Application;
}

namespace tallowby::app {

inline constexpr std::int32_t kSupportedDbVersion = 31;
inline constexpr std::size_t kLogFileMaxBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kLogFileCount = 4;
inline constexpr const char* kDatabaseFile = "tallowby.db";
inline constexpr const char* kLegacyConfigFile = "config.json";
inline constexpr const char* kTrayIconId = "tallowby";
inline constexpr const char* kTrayTooltip = "Quillmark Tallowby";

// What the database pre-check found in the file.
struct DbVersionCheck {
  std::int32_t version = 0;
  bool too_new = false;
};

// The operations of start-up that tests replace, and the ones that belong to
// subsystems built later (their defaults are the placeholders that log that).
struct StartupHooks {
  // The schema version of the database file; a missing file is not too new.
  std::function<Result<DbVersionCheck>(const std::filesystem::path& db_path)> db_file_user_version;
  // Opens the database with the hooks it calls out through and runs its migrations.
  std::function<Result<database::Database>(const std::filesystem::path& db_path,
                                           database::DatabaseHooks hooks)>
      open_database;
  // Reads the legacy multi-app configuration.
  std::function<Result<json::Value>(const std::filesystem::path& config_path)> load_legacy_config;
  // Blocking Retry/Exit dialogs; true for "Retry".
  std::function<bool(const std::string& error)> migration_dialog;
  std::function<bool(const std::string& error, const std::string& db_path)> database_dialog;
  // Ends the process (exit code 1 after "Exit").
  std::function<void(int code)> exit_process;
  // The links the program was started with, as the desktop's hand-over gives them (by
  // default the start arguments themselves; the deep-link handler picks out the links).
  std::function<Result<std::vector<std::string>>(const std::vector<std::string>& start_args)>
      start_links;
  // Starts the interface bridge once logging works (before the window decision).
  std::function<Status(shell::Application&)> start_bridge;
  // Starts the Codex history migrations in the background (they write the settings' migration
  // ledger and Codex's files); empty starts nothing.
  std::function<void(const database::Database&)> start_codex_history_migration;
  // Fills in the tools' missing common-config snippets from their live files and runs the
  // one-time normalisation of the cards, in the background; empty starts nothing.
  std::function<void(const database::Database&, const tools::ToolWriterTable&)>
      start_common_config_migration;
};

// The real hooks.
StartupHooks default_startup_hooks();

struct StartupOptions {
  // The command-line arguments the program was started with (deep links among them).
  std::vector<std::string> start_args;
  // The credential store of the application context; empty means the file store in the
  // application folder (tests give a fake).
  std::shared_ptr<platform::CredentialStore> credentials;
  // The deep-link schemes of the application context, registered with the desktop.
  std::vector<std::string> url_schemes;
  // Releases the single-instance guard before an update starts the new program; empty: none.
  std::function<void()> release_single_instance;
  StartupHooks hooks = default_startup_hooks();
};

// The setup hook. An error stops the program ("Failed to setup app: {}"). Once the database is
// open it builds the application context and manages it on `app`
// (`app.state<services::AppContext>()`), where services and command handlers find it.
Status setup_app(shell::Application& app, const StartupOptions& options);

// The database hooks start-up opens the database with: row changes go to the two sync workers'
// inboxes, the usage roll-up's prune raises the debounced "usage-log-recorded" event.
// `damage_found` hears of the first damage the main connection meets while the program runs.
database::DatabaseHooks startup_database_hooks(
    std::function<void()> usage_log_recorded,
    std::function<void(const database::DamageReport&)> damage_found = {});

}  // namespace tallowby::app
