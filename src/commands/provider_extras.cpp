#include "commands/provider_extras.hpp"

#include <utility>

#include "commands/frame.hpp"
#include "commands/provider.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/settings_keys.hpp"
#include "database/dao/settings_values.hpp"
#include "models/app_type.hpp"
#include "models/record_impl.hpp"
#include "services/provider/common_config.hpp"
#include "services/provider/editor_save.hpp"
#include "services/provider/import.hpp"
#include "services/provider/universal.hpp"
#include "settings/settings_store.hpp"
#include "tools/grok/config.hpp"

namespace tallowby::commands::provider {

using models::AppType;
namespace svc = services::provider;

namespace {

constexpr std::string_view kEditorViewFailed = "读取编辑器内容失败: {}";
constexpr std::string_view kDatabaseTaskFailed = "数据库任务失败: {}";
constexpr std::string_view kGrokOfficialId = "grokbuild-official";

// The universal provider's change under the lock, then the event once the lock is released
// and only when the change succeeded.
template <class F>
awaitable<Result<bool>> locked_universal_change(Ctx state, std::string_view action, std::string id,
                                                F change) {
  auto guard = co_await universal_provider_lock().lock();
  auto body = [state, id, change = std::move(change)]() -> Result<bool> {
    return change(*state, id);
  };
  Result<bool> done = co_await worker_body(kDatabaseTaskFailed, std::move(body));
  guard.unlock();
  if (done) {
    emit_universal_provider_synced(*state, action, id);
  }
  co_return done;
}

// A Grok Build config.toml that names no model of its own runs on Grok's own sign-in. The file
// is read as it is (a missing or unreadable one is simply not official).
bool is_official_grok_config() {
  const auto dir = tools::grok::grok_config_dir(settings::config_dir_override(AppType::GrokBuild),
                                                core::fs::get_home_dir());
  auto live = tools::grok::grok_read_live(tools::grok::grok_config_toml_path(dir));
  if (!live) {
    return false;
  }
  const std::string* text = json::find_string(*live, "config");
  return tools::grok::grok_config_has_no_models(text != nullptr ? *text : std::string_view());
}

Result<bool> import_default_body(services::AppContext& state, AppType app) {
  if (app == AppType::GrokBuild && is_official_grok_config()) {
    TRY_VOID(database::dao::seed_official_provider(state.db, kGrokOfficialId, app));
    TRY_VOID(database::dao::set_current_provider_row(state.db, app, kGrokOfficialId));
    TRY_VOID(settings::set_current_provider(app, std::string(kGrokOfficialId)));
    return true;
  }
  auto imported = svc::import_default_config(state.db, state.tool_writers, app);
  if (app == AppType::GrokBuild) {
    // The official card exists beside whatever the import decided. It is seeded after the
    // import: a seeded card would count as an existing provider and stop the import.
    if (auto seeded = database::dao::seed_official_provider(state.db, kGrokOfficialId, app);
        !seeded) {
      TLOG_WARN(kLogTarget, "Failed to ensure grokbuild-official seed during import: {}",
                seeded.error().display());
    }
  }
  if (!TRY(std::move(imported))) {
    return false;
  }
  if (TRY(database::dao::common_config_unset(state.db, app))) {
    // Best effort: a snippet that cannot be taken from the new card is simply not stored.
    if (auto snippet = svc::extract_current_common_config_snippet(state, app);
        snippet && !snippet->empty() && *snippet != "{}") {
      if (database::dao::set_common_config(state.db, app, *snippet)) {
        (void)database::dao::set_common_config_cleared(state.db, app, false);
      }
    }
  }
  TRY_VOID(svc::normalize_legacy_common_config(state.db, app));
  return true;
}

}  // namespace

awaitable<Result<json::Value>> get_provider_editor_view(const CommandContext& ctx, std::string app,
                                                        json::Value settings_config,
                                                        std::optional<std::string> category,
                                                        std::optional<std::string> provider_id,
                                                        std::optional<models::ProviderMeta> meta) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = [ctx, tool, settings_config = std::move(settings_config),
               category = std::move(category), provider_id = std::move(provider_id),
               meta = std::move(meta)]() -> Result<json::Value> {
    auto state = TRY(app_context_of(ctx));
    auto effective = TRY(svc::effective_editor_category(*state, tool, provider_id, category));
    return svc::build_provider_editor_view(*state, tool, settings_config, effective, provider_id,
                                           meta);
  };
  co_return co_await worker_body(kEditorViewFailed, std::move(body));
}

// ---- universal providers ----

runtime::AsyncMutex& universal_provider_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

void emit_universal_provider_synced(services::AppContext& state, std::string_view action,
                                    const std::string& id) {
  if (state.emit) {
    (void)state.emit(kUniversalSyncedEvent, json::Value{{"action", action}, {"id", id}});
  }
}

awaitable<Result<json::Value>> get_universal_providers(Ctx state) {
  auto body = [state]() -> Result<json::Value> {
    json::Value out = json::Value::object();
    for (const auto& [id, universal] : TRY(database::dao::get_all_universal_providers(state->db))) {
      out[id] = models::to_value(universal);
    }
    return out;
  };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<bool>> upsert_universal_provider(Ctx state, models::UniversalProvider provider) {
  std::string id = provider.id;
  auto change = [provider = std::move(provider)](services::AppContext& s, const std::string&) {
    return svc::upsert_universal(s, provider);
  };
  co_return co_await locked_universal_change(state, "upsert", std::move(id), std::move(change));
}

awaitable<Result<bool>> sync_universal_provider(Ctx state, std::string id) {
  auto change = [](services::AppContext& s, const std::string& i) {
    return svc::sync_universal(s, i);
  };
  co_return co_await locked_universal_change(state, "sync", std::move(id), change);
}

awaitable<Result<bool>> delete_universal_provider(Ctx state, std::string id) {
  auto change = [](services::AppContext& s, const std::string& i) {
    return svc::delete_universal(s, i);
  };
  co_return co_await locked_universal_change(state, "delete", std::move(id), change);
}

// ---- imports ----

awaitable<Result<bool>> ensure_grokbuild_official_provider(Ctx state) {
  auto body = [state]() -> Result<bool> {
    return database::dao::seed_official_provider(state->db, kGrokOfficialId, AppType::GrokBuild);
  };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

awaitable<Result<bool>> import_default_config(Ctx state, std::string app) {
  const AppType tool = CO_TRY(models::parse_app_type(app));
  auto body = [state, tool] { return import_default_body(*state, tool); };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

namespace {

// Each under the tool's switch lock, so that an import never interleaves with an edit of the
// same tool's cards.
awaitable<Result<std::size_t>> import_additive_from_live(Ctx state, AppType tool) {
  auto body = [state, tool] { return svc::import_additive_providers_locked(*state, tool); };
  co_return co_await worker_body(kDatabaseTaskFailed, std::move(body));
}

}  // namespace

awaitable<Result<std::size_t>> import_opencode_providers_from_live(Ctx state) {
  auto imported = co_await import_additive_from_live(std::move(state), AppType::OpenCode);
  co_return imported;
}

awaitable<Result<std::size_t>> import_openclaw_providers_from_live(Ctx state) {
  auto imported = co_await import_additive_from_live(std::move(state), AppType::OpenClaw);
  co_return imported;
}

awaitable<Result<std::size_t>> import_hermes_providers_from_live(Ctx state) {
  auto imported = co_await import_additive_from_live(std::move(state), AppType::Hermes);
  co_return imported;
}

}  // namespace tallowby::commands::provider

#define TALLOWBY_PROVIDER_EXTRA_INSTANTIATE(...) TALLOWBY_INSTANTIATE_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_PROVIDER_EXTRA_COMMANDS(TALLOWBY_PROVIDER_EXTRA_INSTANTIATE)
