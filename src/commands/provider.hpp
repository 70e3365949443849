#pragma once
// The provider page's commands: listing a tool's cards, adding, editing, deleting, switching
// and sorting them, and putting cards of additive tools into their tools' files and taking them
// out. Each body calls the provider service; the frame (frame.hpp) runs it on a worker.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/editor_save.hpp"
#include "models/provider.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands::provider {

inline constexpr std::string_view kLogTarget = "tallowby_lib::commands::provider";

using Ctx = std::shared_ptr<services::AppContext>;

awaitable<Result<json::Value>> get_providers(Ctx state, std::string app);
awaitable<Result<std::string>> get_current_provider(Ctx state, std::string app);
awaitable<Result<json::Value>> get_unreadable_providers(Ctx state, std::string app);

awaitable<Result<bool>> add_provider(const CommandContext& ctx, std::string app,
                                     models::Provider provider, std::optional<bool> add_to_live,
                                     std::optional<models::EditorSave> editor_save);
awaitable<Result<bool>> update_provider(const CommandContext& ctx, std::string app,
                                        models::Provider provider,
                                        std::optional<std::string> original_id,
                                        std::optional<models::EditorSave> editor_save);
awaitable<Result<bool>> delete_provider(Ctx state, std::string app, std::string id);

awaitable<Result<json::Value>> switch_provider(const CommandContext& ctx, std::string app,
                                               std::string id);

awaitable<Result<bool>> update_providers_sort_order(
    const CommandContext& ctx, Ctx state, std::string app,
    std::vector<models::ProviderSortUpdate> updates);

awaitable<Result<bool>> add_provider_to_live_config(Ctx state, std::string app, std::string id);
awaitable<Result<bool>> remove_provider_from_live_config(Ctx state, std::string app,
                                                         std::string id);

// ---- pieces the bodies are made of, exposed for their tests ---------------------------------

// The history bucket of a Codex `config.toml` text: its top-level string `model_provider`, else
// "openai"; none when the text is not valid TOML.
std::optional<std::string> codex_history_bucket(std::string_view config_text);

// The stack's member ids sorted by their cards' sort indexes: members whose card exists and has
// a sort index first, by that index; the others after them; ties keep their order.
std::vector<std::string> sort_stack_members(const std::vector<std::string>& members,
                                            const std::vector<models::Provider>& providers);

}  // namespace tallowby::commands::provider

#define TALLOWBY_PROVIDER_COMMANDS(X)                                                              \
  X(&tallowby::commands::provider::get_providers, "state", "app")                                  \
  X(&tallowby::commands::provider::get_current_provider, "state", "app")                           \
  X(&tallowby::commands::provider::get_unreadable_providers, "state", "app")                       \
  X(&tallowby::commands::provider::add_provider, "app", "provider", "addToLive", "editorSave")     \
  X(&tallowby::commands::provider::update_provider, "app", "provider", "originalId", "editorSave") \
  X(&tallowby::commands::provider::delete_provider, "state", "app", "id")                          \
  X(&tallowby::commands::provider::switch_provider, "app", "id")                                   \
  X(&tallowby::commands::provider::update_providers_sort_order, "state", "app", "updates")         \
  X(&tallowby::commands::provider::add_provider_to_live_config, "state", "app", "id")              \
  X(&tallowby::commands::provider::remove_provider_from_live_config, "state", "app", "id")

#define TALLOWBY_PROVIDER_EXTERN(...) TALLOWBY_EXTERN_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_PROVIDER_COMMANDS(TALLOWBY_PROVIDER_EXTERN)
#undef TALLOWBY_PROVIDER_EXTERN
