#pragma once
// The writer records (provider and MCP) of every managed tool, built for one set of
// collaborators.

#include "tools/mcp_writers.hpp"
#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools {

ToolWriterTable make_tool_writer_table(const WriterDeps& deps);

// The MCP writers of every MCP-capable tool.
McpWriterTable make_mcp_writer_table(const WriterDeps& deps);

}  // namespace tallowby::tools
