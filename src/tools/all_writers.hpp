#pragma once
// The writer records of every managed tool, built for one set of collaborators.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools {

ToolWriterTable make_tool_writer_table(const WriterDeps& deps);

}  // namespace tallowby::tools
