#include "services/app_context.hpp"
#include "services/sync/backup_storage.hpp"
#include "services/sync/suppression.hpp"
#include "services/database_damage.hpp"

#include "services/accounts/agy/state.hpp"

#include "services/omo/omo_config.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/secret_store.hpp"
#include "live/engine.hpp"
#include "proxy/child_proxy_env.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/mcp_connectivity/checks.hpp"
#include "services/skills/store.hpp"
#include "services/accounts/account_protection.hpp"
#include "services/provider/hooks.hpp"
#include "services/provider/own_services.hpp"
#include "services/provider/switch_locks.hpp"
#include "services/provider/usage.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/proxy/service.hpp"
#include "services/coding_plan/env.hpp"
#include "services/subscription/env.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services {

namespace {
constexpr std::string_view kTarget = "tallowby_lib::services::app_context";
}  // namespace

std::shared_ptr<AppContext> make_app_context(AppContext parts) {
  if (!parts.settings || &parts.settings->credentials() != parts.credentials.get()) {
    parts.settings = std::make_shared<settings::SettingsStore>(parts.credentials);
  }
  if (!parts.switch_locks) {
    parts.switch_locks = std::make_shared<SwitchLocks>();
  }
  if (!parts.outbound) {
    parts.outbound = tallowby::proxy::OutboundClients::create(parts.runtime);
  }
  if (!parts.proxy_service) {
    parts.proxy_service = proxy::ProxyService::create({
        .db = parts.db,
        .rt = &parts.runtime,
        .home = live::home_app_dir(),
        .app_dir = settings::app_config_dir(),
        .switch_locks = parts.switch_locks,
        .outbound = parts.outbound,
        .client_host = [] { return settings::proxy_client_host_setting(); },
        .stack_routes = parts.stack_routes,
        .maker_api_hosts = parts.endpoints.maker_api_hosts,
        .codex_upstream_hosts = parts.endpoints.codex_upstream_hosts,
        .chatgpt_backend = parts.endpoints.chatgpt_backend,
        .vendor_bases = tallowby::proxy::providers::vendor_bases_from(parts.endpoints),
        .opencode_domain = parts.endpoints.opencode_domain,
        .managed_accounts = parts.managed_accounts,
    });
  }
  if (!parts.usage_services) {
    parts.usage_services = std::make_shared<provider::UsageServices>();
  }
  if (!parts.agy_account_snapshot) {
    parts.agy_account_snapshot = std::make_shared<accounts::agy_account::AgyAccountSnapshot>();
  }
  if (!parts.database_damage) {
    parts.database_damage = std::make_shared<DatabaseDamage>();
  }
  if (!parts.usage_cache) {
    parts.usage_cache = std::make_shared<provider::UsageCache>();
  }
  if (!parts.skills_lock) {
    parts.skills_lock = std::make_shared<skills::SkillsLock>();
  }
  if (!parts.backup_storage) {
    parts.backup_storage =
        std::make_shared<sync::BackupStorage>(sync::make_backup_storage(parts.db, parts.skills_lock));
  }
  if (!parts.connectivity) {
    std::weak_ptr<tallowby::proxy::OutboundClients> outbound = parts.outbound;
    parts.connectivity = std::make_shared<mcp_connectivity::ConnectivityChecks>(
        mcp_connectivity::ConnectivitySettings{
            .environment = [outbound] {
              mcp_connectivity::ProbeEnvironment env;
              if (auto clients = outbound.lock()) {
                env.global_proxy_url = clients->global_proxy_url();
                env.outbound = std::move(clients);
              }
              env.own_no_proxy = tallowby::proxy::own_env_has_no_proxy();
              return env;
            }});
  }
  if (!parts.sync_lock) {
    parts.sync_lock = std::make_shared<runtime::AsyncMutex>();
  }
  if (!parts.sync_suppression) {
    parts.sync_suppression = std::make_shared<sync::AutoSyncSuppression>();
  }
  if (!parts.session_usage_sync_lock) {
    parts.session_usage_sync_lock = std::make_shared<runtime::AsyncMutex>();
  }
  provider::ServiceHooks hooks =
      parts.provider_hooks ? std::move(*parts.provider_hooks) : provider::ServiceHooks{};
  if (!hooks.omo_restore_logged) {
    // The roll-back writes the variant's file again from the card current in the database.
    hooks.omo_restore_logged = [db = parts.db](std::string_view category) {
      omo::restore_omo_config_logged(db, omo::omo_variant(category));
    };
  }
  parts.provider_hooks =
      std::make_shared<provider::ServiceHooks>(provider::with_defaults(std::move(hooks)));
  auto context = std::make_shared<AppContext>(std::move(parts));
  provider::bind_own_services(*context);
  subscription::bind_quota_services(*context);
  coding_plan::bind_coding_plan_service(*context);
  return context;
}

std::shared_ptr<platform::CredentialStore> open_app_credential_store() {
  const auto dir = settings::app_config_dir();
  auto store = platform::open_credential_store(dir / settings::kCredentialsFile);
  if (auto st = accounts::adopt_legacy_seal_key(*store, dir / accounts::kLegacySealKeyFile); !st) {
    TLOG_WARN(kTarget, "Could not move the account seal key into the credential store: {}",
              st.error().display());
  }
  // A home left with two keys by earlier versions: everything goes under the one key.
  if (auto resealed = accounts::reseal_under_one_key(*store); !resealed) {
    TLOG_WARN(kTarget, "Could not reseal the accounts under one key: {}",
              resealed.error().display());
  }
  if (auto lock = accounts::seal_key_lock(*store); lock && *lock) {
    TLOG_WARN(kTarget, "{}", (*lock)->display());
  }
  return store;
}

}  // namespace tallowby::services
