#pragma once
// Claude Code's settings file read back whole, as the import of live settings and the
// extraction of the common snippet start from it.

#include <filesystem>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::claude_code {

// Fails with the localised "claude.live.missing" unless `claude_settings_path(home)` exists; a
// file whose metadata cannot be read counts as missing.
Status require_claude_settings_file(const std::filesystem::path& home);

// The JSON value of the settings file, which must exist.
Result<json::Value> read_claude_live_settings(const std::filesystem::path& home);

}  // namespace tallowby::tools::claude_code
