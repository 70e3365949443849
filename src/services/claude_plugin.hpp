#pragma once
// Two small settings of Claude Code kept in its own files: the onboarding flag
// `hasCompletedOnboarding` of `.claude.json`, and the `primaryApiKey` placeholder "any" of the
// plugin configuration `config.json` in the Claude folder. Each operation answers whether it
// wrote the file. Callers: the Claude plugin commands.

#include <filesystem>

#include "core/result.hpp"
#include "database/database.hpp"

namespace tallowby::services::claude_plugin {

struct ClaudePluginDeps {
  const database::Database& db;  // the live-write publish step
  std::filesystem::path app_dir;  // the journal's home
};

// `.claude.json` is rewritten by Claude Code while it runs, so the flag goes through the live
// engine under the "claude" write lock: planned from the bytes read and planned again when they
// changed before the rename; only the one key changes.
Result<bool> set_claude_onboarding_completed(const ClaudePluginDeps& deps);
Result<bool> clear_claude_onboarding_completed(const ClaudePluginDeps& deps);

std::filesystem::path claude_plugin_config_path();
Result<bool> set_claude_primary_api_key_any();
Result<bool> remove_claude_primary_api_key();

}  // namespace tallowby::services::claude_plugin
