#pragma once
// CodeBuddy's member of the tool writer table: each card is one entry of models.json.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::codebuddy {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::codebuddy
