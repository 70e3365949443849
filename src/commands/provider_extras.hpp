#pragma once
// The rest of the provider page's commands: the structured editor's view of a card, universal
// providers (list, save, sync into the tools, delete; one lock for the three changes, the
// "universal-provider-synced" event after each), the imports of tools' live files as cards and
// the Grok Build official card. Thin: the provider service does the work on blocking workers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/provider_meta.hpp"
#include "models/universal_provider.hpp"

namespace tallowby::services {
struct AppContext;
}
namespace tallowby::runtime {
class AsyncMutex;
}

namespace tallowby::commands::provider {

using Ctx = std::shared_ptr<services::AppContext>;

inline constexpr std::string_view kUniversalSyncedEvent = "universal-provider-synced";

awaitable<Result<json::Value>> get_provider_editor_view(const CommandContext& ctx, std::string app,
                                                        json::Value settings_config,
                                                        std::optional<std::string> category,
                                                        std::optional<std::string> provider_id,
                                                        std::optional<models::ProviderMeta> meta);

// ---- universal providers ----

// Held by upsert, sync and delete for their whole service call; the list does not take it.
runtime::AsyncMutex& universal_provider_lock();
// Sends {"action", "id"}; a failed send is ignored.
void emit_universal_provider_synced(services::AppContext& state, std::string_view action,
                                    const std::string& id);

awaitable<Result<json::Value>> get_universal_providers(Ctx state);
awaitable<Result<bool>> upsert_universal_provider(Ctx state, models::UniversalProvider provider);
awaitable<Result<bool>> sync_universal_provider(Ctx state, std::string id);
awaitable<Result<bool>> delete_universal_provider(Ctx state, std::string id);

// ---- imports ----

awaitable<Result<bool>> ensure_grokbuild_official_provider(Ctx state);
awaitable<Result<bool>> import_default_config(Ctx state, std::string app);
awaitable<Result<std::size_t>> import_opencode_providers_from_live(Ctx state);
awaitable<Result<std::size_t>> import_openclaw_providers_from_live(Ctx state);
awaitable<Result<std::size_t>> import_hermes_providers_from_live(Ctx state);

}  // namespace tallowby::commands::provider

#define TALLOWBY_PROVIDER_EXTRA_COMMANDS(X)                                                       \
  X(&tallowby::commands::provider::get_provider_editor_view, "app", "settingsConfig", "category", \
    "providerId", "meta")                                                                         \
  X(&tallowby::commands::provider::get_universal_providers, "state")                              \
  X(&tallowby::commands::provider::upsert_universal_provider, "state", "provider")                \
  X(&tallowby::commands::provider::sync_universal_provider, "state", "id")                        \
  X(&tallowby::commands::provider::delete_universal_provider, "state", "id")                      \
  X(&tallowby::commands::provider::ensure_grokbuild_official_provider, "state")                   \
  X(&tallowby::commands::provider::import_default_config, "state", "app")                         \
  X(&tallowby::commands::provider::import_opencode_providers_from_live, "state")                 \
  X(&tallowby::commands::provider::import_openclaw_providers_from_live, "state")                 \
  X(&tallowby::commands::provider::import_hermes_providers_from_live, "state")

#define TALLOWBY_PROVIDER_EXTRA_EXTERN(...) TALLOWBY_EXTERN_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_PROVIDER_EXTRA_COMMANDS(TALLOWBY_PROVIDER_EXTRA_EXTERN)
#undef TALLOWBY_PROVIDER_EXTRA_EXTERN
