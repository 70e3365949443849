#pragma once
// Antigravity's members of the tool writer record: the live reader and the shape check. Its
// switch goes through the direct-provider writer and the Antigravity service, which build on
// antigravity/gateway and antigravity/terminal.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::antigravity {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::antigravity
