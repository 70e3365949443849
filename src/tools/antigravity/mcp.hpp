#pragma once
// Antigravity's MCP writer: `mcpServers` of `config/mcp_config.json` under Antigravity's root.
// A server turned off keeps its entry with `disabled` true; the remote address is written as
// `url` (`serverUrl` accepted when reading); SSE servers are refused. The file and its folders
// are created by the first write.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::antigravity {

std::filesystem::path agy_mcp_config_path(const std::filesystem::path& home);
// `serverUrl` as `url`, "streamable-http" as "http", a missing type from `url`, else `command`.
json::Value normalize_agy_mcp_entry(const json::Value& entry);
json::Value agy_mcp_transport_view(const json::Value& entry);

Result<json::Value> read_agy_mcp_config(const std::filesystem::path& path);
Status apply_agy_mcp_edit(const std::filesystem::path& path, const std::string& id,
                          const McpChange& change);
Result<std::size_t> import_agy_mcp_servers(const database::Database& db,
                                           const std::filesystem::path& path);

void register_agy_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::antigravity
