#pragma once
// The workbuddy members of the tool writer record.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::workbuddy {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::workbuddy
