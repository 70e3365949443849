#pragma once
// Claude Code's `.claude.json`: the program owns only its `mcpServers` member. Claude Code
// rewrites the file often while it runs, so the member is written through the live-file engine
// under the "claude" path lock: planned from the bytes read, planned again when the file changed
// before the rename, rendered in the file's own style, backed up before the first write.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/engine.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::claude_code {

// Server id and entry, in the caller's order.
using McpServerList = std::vector<std::pair<std::string, json::Value>>;

// Each entry as Claude Code takes it: a unified record's `server` object or the bare
// server definition, without the bookkeeping members (enabled, source, id, name, description, tags,
// homepage, docs). Commands are kept as given. McpValidation for an entry (or `server`) that is
// not an object.
Result<McpServerList> normalize_claude_mcp_servers(const McpServerList& servers);

// The edit of `.claude.json` that makes `mcpServers` hold exactly `normalized`: servers already
// in the file keep their places, new ones follow in list order, every other member stays. An
// unchanged set gives the file's bytes back (nothing is written).
live::LiveEdit claude_mcp_live_edit(const std::filesystem::path& path, McpServerList normalized);

// Writes the complete set of Claude Code's MCP servers into `.claude.json` through the
// journaled write of the "claude" tool.
Status claude_mcp_sync(const WriterDeps& deps, const McpServerList& servers);

}  // namespace tallowby::tools::claude_code
