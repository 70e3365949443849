#pragma once
// The route and stack commands of the local proxy: choosing a tool's proxy route, adding and
// removing stack members, the stack view, the proxy client host, and the Codex stack catalogue
// commands (adopting the program's catalogue, acknowledging stale clients, restarting the
// app-server daemon). Thin: the mode controller does the work.

#include <memory>
#include <string>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands {

awaitable<Result<json::Value>> set_proxy_route(std::shared_ptr<services::AppContext> state,
                                               std::string app_type, std::string provider_id);
// The failure is the JSON text of {"partial", "message"}.
awaitable<Result<json::Value>> set_proxy_stack_member(std::shared_ptr<services::AppContext> state,
                                                      std::string app_type, std::string provider_id,
                                                      bool enabled);
awaitable<Result<json::Value>> get_proxy_stack(std::shared_ptr<services::AppContext> state,
                                               std::string app_type);

// The stored client host, or "" when none is set.
awaitable<Result<std::string>> get_proxy_client_host();
awaitable<Status> set_proxy_client_host(std::shared_ptr<services::AppContext> state,
                                        std::string host);

awaitable<Result<json::Value>> adopt_codex_stack_catalog(
    std::shared_ptr<services::AppContext> state);
awaitable<Status> acknowledge_codex_stale_clients();
awaitable<Result<std::string>> restart_codex_app_server_daemon();

}  // namespace tallowby::commands

TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_proxy_route, "state", "appType", "providerId");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_proxy_stack_member, "state", "appType",
                            "providerId", "enabled");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_proxy_stack, "state", "appType");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::get_proxy_client_host);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::set_proxy_client_host, "state", "host");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::adopt_codex_stack_catalog, "state");
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::acknowledge_codex_stale_clients);
TALLOWBY_EXTERN_TASK_RUNNER(&tallowby::commands::restart_codex_app_server_daemon);
