#pragma once
// Claude Code's MCP writer: one server written into or removed from `mcpServers` of
// `.claude.json` (through claude_mcp_sync's edit, so only that member changes and the other
// servers keep their places and their text), and the import reader.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/engine.hpp"
#include "tools/mcp_writers.hpp"

namespace tallowby::tools::claude_code {

inline constexpr std::string_view kMcpLogTarget = "tallowby_lib::mcp::claude";

// The edit of `.claude.json` that puts `connection` under `id` (replacing an entry in its place,
// a new one last) or removes the id for none; the other entries stay exactly as they are.
live::LiveEdit claude_mcp_entry_edit(const std::filesystem::path& path, const std::string& id,
                                     const std::optional<json::Value>& connection,
                                     std::shared_ptr<std::optional<AppError>> failure);

// Converts `mcpServers` of a `.claude.json` text into `servers`.
Result<std::size_t> claude_mcp_import_text(std::string_view text, McpImportMap& servers);

void register_claude_mcp(McpWriterTable& table, const WriterDeps& deps);

}  // namespace tallowby::tools::claude_code
