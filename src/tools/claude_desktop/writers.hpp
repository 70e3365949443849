#pragma once
// Claude Desktop's members of the tool writer record: direct cards and the official card are
// written through the journaled write; local routing belongs to the mode controller.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::claude_desktop {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::claude_desktop
