#pragma once
// ZCode's MCP writer: entries of `mcp.servers` in cli/config.json, the unified connection itself
// with `enabled` true (disabling removes the entry). Its chain step writes the file as one guarded
// write under ZCode's locks with the rest of the chain inside; nothing is written while ZCode is
// not set up.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::zcode {

inline constexpr std::string_view kMcpLogTarget = "tallowby_lib::mcp::zcode";

bool zcode_config_present();
// A copy of the connection with `enabled` true; McpValidation for a connection that is not an
// object.
Result<json::Value> zcode_mcp_entry(const json::Value& connection);
// ZCode's step of enabling (connection) or disabling (none) one server for a toggle: only the
// commit step while ZCode is not set up; otherwise the entry set or removed with the commit step
// run inside, the file put back when it fails.
Status write_zcode_mcp_entry(const std::string& id, const std::optional<json::Value>& connection,
                             const std::function<Status()>& commit);
// The chain step for a toggle.
Status zcode_mcp_toggle_step(const std::string& id, const std::optional<json::Value>& connection,
                             const std::function<Status()>& commit);
// Converts the entries of `mcp.servers` into `servers` (the flag from the entry's `enabled`).
std::size_t zcode_mcp_import(const json::Value& entries, McpImportMap& servers);

void register_zcode_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::zcode
