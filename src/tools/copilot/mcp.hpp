#pragma once
// Copilot CLI's MCP writer: `mcpServers` of `mcp-config.json` in the CLI home. The CLI has no
// disabled form, so turning a server off takes its entry out; its `tools` and `timeout` wait in
// the program's side file `copilot-mcp-options.json` and come back when it is turned on again.
// Every change puts the side file back when it fails.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::copilot {

inline constexpr std::string_view kMcpLogTarget = "tallowby_lib::mcp::copilot";

struct CopilotMcpPaths {
  std::filesystem::path config;    // mcp-config.json
  std::filesystem::path options;   // the side file
  std::filesystem::path settings;  // the CLI's settings.json (read by import only)
};
CopilotMcpPaths copilot_mcp_paths(const std::filesystem::path& home);

// `tools` and `timeout` dropped; a missing or non-text type from `url`, else `command`;
// "streamableHttp"/"streamable-http" as "http", "local" as "stdio".
json::Value normalize_copilot_mcp_entry(const json::Value& entry);
json::Value copilot_mcp_transport_view(const json::Value& entry);

Result<json::Value> read_copilot_mcp_config(const std::filesystem::path& path);
Result<json::Value> read_copilot_mcp_options(const std::filesystem::path& path);
// Enable, Disable (take-out: `tools` and `timeout` stashed), Remove (stash dropped) or Forget
// (only the stash dropped; mcp-config.json is not touched).
Status apply_copilot_mcp_edit(const CopilotMcpPaths& paths, const std::string& id,
                              const McpChange& change);
// Runs `operation` under the Copilot MCP lock and puts the side file back when it fails.
Status with_copilot_side_file(const std::filesystem::path& options,
                              const std::function<Status()>& operation);
Result<std::size_t> import_copilot_mcp_servers(const database::Database& db,
                                               const CopilotMcpPaths& paths);

void register_copilot_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::copilot
