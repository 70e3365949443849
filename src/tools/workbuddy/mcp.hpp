#pragma once
// WorkBuddy's MCP writer: `mcpServers` of `mcp.json` in WorkBuddy's folder, strict JSON rewritten
// whole with a final line feed. Entries WorkBuddy's connectors manage (`managedBy` "connector")
// are never changed, removed or imported. A disabled server's entry is removed.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::workbuddy {

std::filesystem::path workbuddy_mcp_config_path();
bool is_workbuddy_connector_entry(const json::Value& entry);
// "remote", "streamableHttp" and "streamable-http" as "http"; a missing or non-text type from
// `command` (stdio), else `url` (http). A copy.
json::Value normalize_workbuddy_mcp_entry(const json::Value& entry);
json::Value workbuddy_mcp_compare_form(const json::Value& entry);

Result<json::Value> read_workbuddy_mcp_config(const std::filesystem::path& path);
Status apply_workbuddy_mcp_edit(const std::filesystem::path& path, const std::string& id,
                                const std::optional<json::Value>& connection);
// Under the WorkBuddy MCP lock, the edit as a guarded write with `commit` inside it.
Status workbuddy_mcp_step(const std::string& id, const std::optional<json::Value>& connection,
                          const std::function<Status()>& commit);
Result<std::size_t> import_workbuddy_mcp_servers(const database::Database& db);

void register_workbuddy_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::workbuddy
