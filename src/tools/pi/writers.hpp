#pragma once
// The pi members of the tool writer record.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::pi {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::pi
