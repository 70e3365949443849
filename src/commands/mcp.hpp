#pragma once
// The MCP server list commands of the interface: reading the stored list and its unreadable rows,
// upsert, delete, per-tool toggle, resync and import from the tools. Thin: each runs the MCP
// server service (services/mcp) on a blocking worker; toggle and resync hold the tool's switch
// lock while the service works on that tool.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/mcp_records.hpp"
#include "shell/ipc.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

// The stored servers by id, in stored order (unreadable rows left out).
awaitable<Result<json::Value>> get_mcp_servers(std::shared_ptr<services::AppContext> state);
awaitable<Result<std::vector<models::UnreadableMcpServer>>> get_unreadable_mcp_servers(
    std::shared_ptr<services::AppContext> state);
awaitable<Status> upsert_mcp_server(std::shared_ptr<services::AppContext> state,
                                    models::McpServer server);
awaitable<Result<bool>> delete_mcp_server(std::shared_ptr<services::AppContext> state,
                                          std::string id);
awaitable<Status> toggle_mcp_app(std::shared_ptr<services::AppContext> state, std::string server_id,
                                 std::string app, bool enabled);
awaitable<Result<std::vector<models::McpResyncResult>>> resync_mcp_to_apps(
    std::shared_ptr<services::AppContext> state, std::optional<std::vector<std::string>> apps);
awaitable<Result<std::size_t>> import_mcp_from_apps(std::shared_ptr<services::AppContext> state);
// Starts a connectivity batch over the stored servers named in `server_ids`; each result goes
// to `on_result` as {"serverId","status"} when its probe ends. Answers the batch id at once.
awaitable<Result<std::string>> start_mcp_connectivity_checks(
    std::shared_ptr<services::AppContext> state, std::vector<std::string> server_ids,
    shell::Channel on_result);
// Stops a running batch; an unknown id does nothing. Answers null.
Result<json::Value> cancel_mcp_connectivity_checks(std::shared_ptr<services::AppContext> state,
                                                   std::string batch_id);

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_mcp_servers, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_unreadable_mcp_servers, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::upsert_mcp_server, "state", "server");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::delete_mcp_server, "state", "id");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::toggle_mcp_app, "state", "serverId", "app",
                            "enabled");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::resync_mcp_to_apps, "state", "apps");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::import_mcp_from_apps, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::start_mcp_connectivity_checks, "state",
                            "serverIds", "onResult");
TALLOWBY_EXTERN_INLINE_RUNNER(&tallowby::commands::cancel_mcp_connectivity_checks, "state",
                              "batchId");
