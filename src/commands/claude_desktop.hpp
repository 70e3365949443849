#pragma once
// Commands of the Claude Desktop group that need no subsystem: the fixed default routes.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/result.hpp"
#include "models/provider.hpp"
#include "models/record.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// One of the model routes Claude Desktop offers by default, and the variable that names it.
struct ClaudeDesktopDefaultRoute {
  std::string route_id;
  std::string env_key;
  bool supports_1m = false;
};
const models::RecordDesc<ClaudeDesktopDefaultRoute>& record_desc(
    models::Tag<ClaudeDesktopDefaultRoute>);

// Inline: the four fixed routes, in the order the interface lists them.
Result<std::vector<ClaudeDesktopDefaultRoute>> get_claude_desktop_default_routes();

// Claude Desktop's status as the provider page shows it.
awaitable<Result<json::Value>> get_claude_desktop_status(
    std::shared_ptr<services::AppContext> state);
// Copies the Claude Code cards Claude Desktop does not have yet; the number copied.
awaitable<Result<std::uint64_t>> import_claude_desktop_providers_from_claude(
    std::shared_ptr<services::AppContext> state);
// Inserts the official card when it is missing; true when this call inserted it.
awaitable<Result<bool>> ensure_claude_desktop_official_provider(
    std::shared_ptr<services::AppContext> state);

// The model routes a Claude Code card's env gives Claude Desktop (empty when none).
std::map<std::string, models::ClaudeDesktopModelRoute> claude_desktop_routes_from_env(
    const models::Provider& provider);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::get_claude_desktop_default_routes);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_claude_desktop_status, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::import_claude_desktop_providers_from_claude,
                            "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::ensure_claude_desktop_official_provider, "state");
