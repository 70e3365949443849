#pragma once
// CodeBuddy's MCP writer: `mcpServers` of the first of `.mcp.json`, `mcp.json` (CodeBuddy's
// folder) and `.codebuddy.json` (its base folder) that exists, with the names CodeBuddy turned
// off in `disabledMcpServers`. Edits keep the file's layout but refuse a file that is not strict
// JSON; the import reads one with comments all the same. A disabled server's entry is removed.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::codebuddy {

std::filesystem::path codebuddy_mcp_config_path(const std::filesystem::path& home);
// "streamablehttp", "streamable-http" and "streamable_http" (any case) as "http"; a missing or
// non-text type from `command` (stdio), else `url` (http). A copy.
json::Value normalize_codebuddy_mcp_entry(const json::Value& entry);
json::Value codebuddy_mcp_compare_form(const json::Value& entry);

Status apply_codebuddy_mcp_edit(const std::filesystem::path& path, const std::string& id,
                                const std::optional<json::Value>& connection);
// Under the CodeBuddy MCP lock (refused once a holder failed), the edit as a guarded write with
// `commit` inside it.
Status codebuddy_mcp_step(const std::filesystem::path& home, const std::string& id,
                          const std::optional<json::Value>& connection,
                          const std::function<Status()>& commit);
Result<std::size_t> import_codebuddy_mcp_servers(const database::Database& db,
                                                 const std::filesystem::path& home);

void register_codebuddy_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::codebuddy
