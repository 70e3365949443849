#pragma once
// The MCP server service: the one stored list of MCP servers (`mcp_servers`) and its projection
// into every tool's MCP file through the tools' MCP writers (tools/mcp_writers.hpp). It decides
// the order of the database step and the file steps, which steps are undone, and how failures are
// reported; it never parses a tool's file itself. Callers: the MCP commands, start-up's import,
// the provider service's re-projection after a switch, the profile toggles. Every operation runs
// synchronously on the caller's thread (a blocking worker).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/app_type.hpp"
#include "models/mcp_records.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::services::mcp {

inline constexpr std::string_view kLogTarget = "tallowby_lib::services::mcp";

struct McpServiceDeps {
  database::Database db;
  const tools::McpWriterTable& writers;
  // Re-synchronises the Claude account layers after a write of Claude Code's MCP file; empty:
  // nothing to do. Its own failures are its to log.
  std::function<void()> after_claude_write = {};
};

// One read of all rows: the readable servers (name, then id) and the rows set aside.
struct StoredServers {
  models::OrderedMap<models::McpServer> servers;
  std::vector<models::UnreadableMcpServer> unreadable;
};

Result<StoredServers> read_stored_servers(const database::Database& db);
// The readable servers; unreadable rows are dropped.
Result<models::OrderedMap<models::McpServer>> load_stored_servers(const database::Database& db);
// The readable servers; Database error with the first unreadable row's reason when any.
Result<models::OrderedMap<models::McpServer>> require_readable_rows(const StoredServers& stored);
std::pair<models::OrderedMap<models::McpServer>, std::vector<std::string>> split_unreadable_ids(
    const StoredServers& stored);
// The server of that id, or none; an unreadable row of that id fails with its reason.
Result<std::optional<models::McpServer>> find_stored_server(const StoredServers& stored,
                                                            std::string_view id);
Result<std::vector<models::UnreadableMcpServer>> list_unreadable_mcp_servers(
    const database::Database& db);

// The 17 MCP-capable tools in AppType order.
const std::vector<models::AppType>& mcp_capable_apps();
// Claude Code, Codex, Gemini CLI, Grok Build, OpenCode and Hermes.
bool is_direct_mcp_app(models::AppType app);
// The guarded tools in the one order their chains nest (and take their locks) in.
const std::vector<models::AppType>& guarded_chain_order();

// No list or an empty one: every MCP-capable tool in AppType order; otherwise the listed tools,
// each once at its first place. An id that does not parse fails with the parser's error; a tool
// without MCP management with "{} 不支持由 Tallowby 管理 MCP".
Result<std::vector<models::AppType>> resolve_mcp_apps(
    const std::optional<std::vector<std::string>>& ids);

// The Hermes entry of a connection: command/args/env or url/headers, then `enabled` true.
Result<json::Value> hermes_mcp_entry(const json::Value& connection);

Status mcp_service_upsert(const McpServiceDeps& deps, const models::McpServer& server);
Result<bool> mcp_service_delete(const McpServiceDeps& deps, const std::string& id);
Status set_mcp_server_app_enabled(const McpServiceDeps& deps, const std::string& id,
                                  models::AppType app, bool enabled);
models::McpResyncResult mcp_service_resync_apps(const McpServiceDeps& deps, models::AppType app);
Status sync_all_enabled_to_apps(const McpServiceDeps& deps);
Status sync_enabled_servers_to_app(const McpServiceDeps& deps,
                                   const models::OrderedMap<models::McpServer>& servers,
                                   models::AppType app);
Status sync_server_to_app(const McpServiceDeps& deps, const models::McpServer& server,
                          models::AppType app);
Status remove_server_from_app(const McpServiceDeps& deps, const std::string& id,
                              models::AppType app);
// The stored servers written into one tool again (the provider service's slot after a switch).
Status reproject_claude_mcp(const McpServiceDeps& deps, models::AppType app);

// The servers newly created in the table from one tool's file.
Result<std::size_t> import_mcp_servers_from_app(const McpServiceDeps& deps, models::AppType app);
// Every MCP-capable tool in the import order; failures are reported together.
Result<std::size_t> mcp_service_import_from_apps(const McpServiceDeps& deps);

}  // namespace tallowby::services::mcp

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::mcp {
// The service's collaborators out of the application context (which must outlive them).
McpServiceDeps mcp_service_deps(const AppContext& context);
}  // namespace tallowby::services::mcp
