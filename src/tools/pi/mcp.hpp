#pragma once
// Pi's MCP writer: `mcpServers` of `mcp.json` in Pi's agent folder, written only while that
// folder exists. A disabled server keeps its entry with `enabled` false. Pi restricts server
// names, refuses SSE, and takes two names that differ only in `-` and `_` for the same server;
// the writer refuses all three before it writes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/database.hpp"
#include "models/mcp_records.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::pi {

// `mcp.json` in the agent folder; none while that folder does not exist.
Result<std::optional<std::filesystem::path>> pi_mcp_config_path();
// The name with every `-` written `_`.
std::string pi_name_form(std::string_view name);
// The name rule, then `pi_mcp_spec`.
Status check_pi_mcp_name(const std::string& id, const json::Value& connection);
// The common check, SSE refused; the connection reduced to the transport keys.
Result<json::Value> pi_mcp_spec(const json::Value& connection);
// A stored server enabled for Pi under another id of the same name form is refused.
Status check_pi_name_against_stored(const std::string& id,
                                    const models::OrderedMap<models::McpServer>& stored);
// "streamable-http" as "http"; a missing type from `url`, else `command`.
json::Value normalize_pi_mcp_entry(const json::Value& entry);
json::Value pi_mcp_transport_view(const json::Value& entry);

Result<json::Value> read_pi_mcp_config(const std::filesystem::path& path);
Status apply_pi_mcp_edit(const std::filesystem::path& path, const std::string& id,
                         McpChange::Kind kind, const json::Value& connection);
// Removes the id's entry only when it is disabled and its transport view equals `stored`'s.
Status clean_pi_disabled_entry(const std::string& id, const json::Value& stored);
Result<std::size_t> import_pi_mcp_servers(const database::Database& db);

void register_pi_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::pi
