#pragma once
// The application context: the collaborators every service works with, built once at start-up
// (app/startup.cpp) after the database opened, kept as a managed state of the shell application
// and handed to services and command handlers by reference. Tests build it with the same
// `make_app_context`, so no service ever falls back to a store of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/service_endpoints.hpp"
#include "database/database.hpp"
#include "platform/credential_store.hpp"
#include "settings/settings_store.hpp"
#include "tools/mcp_writers.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::runtime {
class AsyncMutex;
class Runtime;
}  // namespace tallowby::runtime

namespace tallowby::proxy {
class OutboundClients;
struct StackRoutes;
struct ManagedAccounts;
}  // namespace tallowby::proxy

namespace tallowby::services::accounts::codex_oauth {
class CodexOAuthManager;
}

namespace tallowby::services::accounts::xai_oauth {
class XaiOAuthManager;
}

namespace tallowby::services::accounts::agy_account {
struct AgyAccountSnapshot;
}

namespace tallowby::services::mcp_connectivity {
class ConnectivityChecks;
}

namespace tallowby::services::sync {
struct AutoSyncSuppression;
struct BackupStorage;
}

namespace tallowby::services::skills {
class SkillsLock;
}

namespace tallowby::services {

class SwitchLocks;
class DatabaseDamage;
namespace proxy {
class ProxyService;
}
namespace provider {
struct ServiceHooks;
struct UsageServices;
class UsageCache;
}  // namespace provider

// Sends an event with an optional payload to every window of the interface.
using EmitEvent = std::function<Status(std::string_view event, std::optional<json::Value> payload)>;

struct AppContext {
  database::Database db;
  // Keeps the sync secrets of the settings and the key that seals account sign-ins.
  std::shared_ptr<platform::CredentialStore> credentials;
  // The open settings store (over `credentials`). `make_app_context` opens one when it is
  // missing or was opened over another credential store.
  std::shared_ptr<settings::SettingsStore> settings;
  runtime::Runtime& runtime;
  EmitEvent emit;
  tools::ToolWriterTable tool_writers;
  // The tools' MCP writers (tools/all_writers.hpp), used by the MCP server service.
  tools::McpWriterTable mcp_writers;
  // One switch lock per tool (services/provider/switch_locks.hpp); made when missing.
  std::shared_ptr<SwitchLocks> switch_locks;
  // What the provider service calls in other parts of the program; empty slots get their
  // defaults (services/provider/hooks.hpp).
  std::shared_ptr<provider::ServiceHooks> provider_hooks;
  // The vendors' service origins; tests point them at loopback.
  core::ServiceEndpoints endpoints;
  // The outbound HTTP clients (user's or system proxy); made when missing.
  std::shared_ptr<tallowby::proxy::OutboundClients> outbound;
  // The local proxy service (server slot, shell handle); made when missing, over the same
  // database, switch locks and outbound clients.
  std::shared_ptr<proxy::ProxyService> proxy_service;
  // The mode controller's answers about stack mode for the proxy (app/ fills it; null: none).
  std::shared_ptr<const tallowby::proxy::StackRoutes> stack_routes;
  // The account managers' tokens and the Codex usage query for the proxy (app/ fills it; null:
  // cards on signed-in accounts fail with the "no AppHandle" errors).
  std::shared_ptr<const tallowby::proxy::ManagedAccounts> managed_accounts;
  // The outside services of the usage queries (services/provider/usage.hpp); made empty when
  // missing, so a road whose service is not there answers that it is not available.
  std::shared_ptr<provider::UsageServices> usage_services;
  // The latest quota and usage results, for the tray; made when missing.
  std::shared_ptr<provider::UsageCache> usage_cache;
  // Held by every session-usage import run (the background loop's passes and the manual
  // command), so that at most one runs at a time; made when missing.
  std::shared_ptr<runtime::AsyncMutex> session_usage_sync_lock;
  // Held for the whole run of every sync upload, download and restore, the configuration import
  // and the database-backup restore; the prompt list only tries it. Made when missing.
  std::shared_ptr<runtime::AsyncMutex> sync_lock;
  // Raised by each back end's download while it restores; made when missing.
  std::shared_ptr<sync::AutoSyncSuppression> sync_suppression;
  // The signed-in ChatGPT (Codex) accounts (made once at start-up); null: none on this computer.
  std::shared_ptr<accounts::codex_oauth::CodexOAuthManager> codex_oauth;
  // The signed-in xAI accounts (made once at start-up, beside the Codex ones); null: none here.
  std::shared_ptr<accounts::xai_oauth::XaiOAuthManager> xai_oauth;
  // The MCP connectivity batches and their shared probe limiter; made when missing.
  std::shared_ptr<mcp_connectivity::ConnectivityChecks> connectivity;
  // The skills readers-writer lock (services/skills/store.hpp); made when missing.
  std::shared_ptr<skills::SkillsLock> skills_lock;
  // Measuring, revealing and clearing the backup folders (services/sync/backup_storage.hpp),
  // for the backup-location commands; made over `db` and `skills_lock` when missing.
  std::shared_ptr<sync::BackupStorage> backup_storage;
  // The Antigravity accounts and the account agy uses, as the Antigravity account service last
  // published them (services/accounts/agy/state.hpp); the tray and the plugins read it. Made
  // when missing.
  std::shared_ptr<accounts::agy_account::AgyAccountSnapshot> agy_account_snapshot;
  // The damage the main connection found while running, until a restore clears it
  // (services/database_damage.hpp); made when missing.
  std::shared_ptr<DatabaseDamage> database_damage;
};

// The context to share, from its parts.
std::shared_ptr<AppContext> make_app_context(AppContext parts);

// The credential store the program uses: the Secret Service when one answers, else (and for the
// entries an earlier run left there) "credentials.json" (0600) in the application folder.
std::shared_ptr<platform::CredentialStore> open_app_credential_store();

}  // namespace tallowby::services
