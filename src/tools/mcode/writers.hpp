#pragma once
// The mcode members of the tool writer record.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::mcode {

// MCode's writers need none of the collaborators.
ToolWriters make_writers();
ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::mcode
