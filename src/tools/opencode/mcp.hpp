#pragma once
// OpenCode's MCP writer: the unified connection as OpenCode's "local" (command array) or
// "remote" (URL) entry under `mcp`, written through the OpenCode configuration module's edit
// protocol (OpenCode lock, lossless JSONC, a file changed on disk meanwhile is refused), and the
// reverse mapping for the import.

#include <cstddef>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::opencode {

inline constexpr std::string_view kMcpLogTarget = "tallowby_lib::mcp::opencode";

// McpValidation "MCP spec must be a JSON object" / "Unknown MCP type: {}".
Result<json::Value> opencode_mcp_entry(const json::Value& connection);
// Message "OpenCode MCP spec must be a JSON object" / "Unknown OpenCode MCP type: {}".
Result<json::Value> opencode_mcp_connection(const json::Value& entry);
// Converts the entries of an `mcp` object into `servers`; the entries accepted.
std::size_t opencode_mcp_import(const json::Value& mcp, McpImportMap& servers);

void register_opencode_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::opencode
