#pragma once
// Claude Desktop's members of the tool writer record: direct cards and the official card are
// written through the journaled write; local routing belongs to the mode controller, which
// writes its profile into the same folders.

#include "tools/claude_desktop/paths.hpp"
#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::claude_desktop {

ToolWriters make_writers(const WriterDeps& deps);

// Claude Desktop's folders for the user's override, with the journal in `deps.app_dir`.
ClaudeDesktopPaths claude_desktop_paths(const WriterDeps& deps);

}  // namespace tallowby::tools::claude_desktop
