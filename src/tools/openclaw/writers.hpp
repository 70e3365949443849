#pragma once
// OpenClaw's members of the tool writer record: its providers live side by side in
// `models.providers` of openclaw.json.

#include "tools/openclaw/openclaw_config.hpp"
#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::openclaw {

// The file, backup folder and retention the program's settings give.
Files live_files(const fs::path& home);

// The whole openclaw.json as JSON; a file whose metadata cannot be read counts as missing, the
// localised "openclaw.config.missing".
Result<json::Value> read_live_config(const fs::path& home);

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::openclaw
