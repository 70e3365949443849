#pragma once
// Where Claude Code keeps the two files the program edits: its settings file inside the
// configuration folder (moved by the user's `claudeConfigDir` override) and `.claude.json` with
// the MCP servers, beside the default folder in the home directory or inside an overridden one
// (where Claude Code keeps it under CLAUDE_CONFIG_DIR).

#include <filesystem>
#include <string>

namespace tallowby::tools::claude_code {

using Path = std::filesystem::path;

// The override when set, else "<home>/.claude".
Path claude_config_dir(const Path& home);
// "settings.json" in the folder; "claude.json" when only that one exists; else the
// settings.json path, created by the first write.
Path claude_settings_path(const Path& home);
// "<home>/.claude.json".
Path default_claude_mcp_config_path(const Path& home);
// The default path unless an override other than "<home>/.claude" is set; then
// "<override>/.claude.json".
Path claude_mcp_config_path(const Path& home);

// "." dropped, ".." takes the last component away (kept when there is none); the file system
// is not consulted.
Path normalize_path_lexically(const Path& path);
// The normalized path as text without trailing separators. Case-sensitive, as the file system.
std::string path_compare_key(const Path& path);

}  // namespace tallowby::tools::claude_code
