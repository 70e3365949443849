#pragma once
// Kimi Code's members of the tool writer record: keyed edits of config.toml whose database step
// runs inside the guarded write under the Kimi lock, the live provider map and the card check.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::kimi {

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::kimi
