#pragma once
// Grok Build's MCP servers: the `mcp_servers` tables of its config.toml, written with Codex's
// conversion (headers under `headers`, `timeout` and `autoApprove` kept) through the live engine
// under Grok Build's path lock, and read back key by key for the import.

#include <cstddef>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/toml_doc.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::grok {

inline constexpr std::string_view kMcpLogTarget = "tallowby_lib::mcp::grokbuild";

// The Grok Build server table of a connection.
toml::Table grok_mcp_entry_from_spec(const json::Value& spec);
// The unified connection of one entry: every key (`http_headers` as `headers`), a type added.
json::Value grok_mcp_connection_from_table(const toml::Table& table);
Result<std::size_t> grok_mcp_import_text(std::string_view text, McpImportMap& servers);

void register_grok_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::grok
