#pragma once
// The hermes members of the tool writer record.

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::hermes {

// Hermes' whole config.yaml as JSON; a file whose metadata cannot be read counts as missing,
// the localised "hermes.config.missing".
Result<json::Value> read_live_config();

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::hermes
