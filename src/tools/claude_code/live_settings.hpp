#pragma once
// Claude Code's settings file read back whole, as the import of live settings and the
// extraction of the common snippet start from it.

#include <filesystem>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::claude_code {

// The JSON value of `claude_settings_path(home)`. A file whose metadata cannot be read counts as
// missing: the localised "claude.live.missing".
Result<json::Value> read_claude_live_settings(const std::filesystem::path& home);

}  // namespace tallowby::tools::claude_code
