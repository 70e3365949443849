#pragma once
// The Copilot CLI's members of the tool writer record: keyed edits of providers.json whose
// database step runs inside the guarded transaction under the Copilot configuration lock, the
// providers the file lists, the CLI's state for an import, the card check and the endpoint.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::copilot {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::copilot
