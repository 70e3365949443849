#pragma once
// OpenCode's members of the tool writer record: its providers are written side by side into
// opencode.jsonc / opencode.json under their ids.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::opencode {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::opencode
