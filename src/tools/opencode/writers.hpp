#pragma once
// OpenCode's members of the tool writer record: its providers are written side by side into
// opencode.jsonc / opencode.json under their ids.

#include <filesystem>

#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::opencode {

// The configuration file the settings' folder override (or the default folder) gives.
Result<std::filesystem::path> live_config_path(const std::filesystem::path& home);

// The whole configuration as JSON; the localised "opencode.config.missing" without a file.
Result<json::Value> read_live_config(const std::filesystem::path& home);

ToolWriters make_writers(const WriterDeps& deps);

}  // namespace tallowby::tools::opencode
