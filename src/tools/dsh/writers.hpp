#pragma once
// The DeepSeek harness members of the tool writer record.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::dsh {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::dsh
