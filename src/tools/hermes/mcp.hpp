#pragma once
// Hermes' MCP writer: the `mcp_servers` section of config.yaml. A sync merges the entry the MCP
// service converted with the one in the file, so the settings the user made in Hermes (enabled,
// time-outs, tools and the like) win; every read-modify-write holds the Hermes configuration
// lock that the provider and memory writers of the same file take.

#include <cstddef>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::hermes {

inline constexpr std::string_view kMcpLogTarget = "tallowby_lib::mcp::hermes";

// The Hermes-owned keys of `existing` first (their values kept), then the new entry's other
// keys, then `transport: sse` when both the server and the old entry are SSE.
json::Value merge_hermes_mcp_entry(const json::Value& existing, const json::Value& entry,
                                   const json::Value& connection);

void register_hermes_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::hermes
