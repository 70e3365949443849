#pragma once
// Codex's optional features in the `features` table of config.toml: the one reader of their
// state, and the one live-write transform of key-path edits to config.toml. Callers: the
// session-compression command, the settings page and the plugin switches.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "database/database.hpp"
#include "live/engine.hpp"
#include "live/toml_edit.hpp"

namespace tallowby::tools::codex {

inline constexpr std::string_view kSessionCompressionFeature = "local_thread_store_compression";
inline constexpr std::string_view kMultiAgentV2Feature = "multi_agent_v2";

// `features.<key>` as a boolean, or a table's boolean `enabled`; false for anything else,
// including text that does not parse.
bool codex_feature_enabled(std::string_view config_text, std::string_view key);

// The feature in config.toml of Codex's folder as the settings place it now. A missing file
// reads as off; any other read failure is the error.
Result<bool> codex_feature_flag(std::string_view key);
Result<bool> codex_session_compression_enabled();

// The journaled-write transform that applies `patches` to config.toml's current text (a missing
// file is an empty document); comments and layout of untouched keys stay as they are.
live::LiveTransform codex_config_patch_transform(live::TomlPatchSet patches);

// Session compression on (true at `features.local_thread_store_compression`) or off (the key
// removed) through Codex's journaled live write; answers the state read back afterwards.
// Nothing is written when the state already is the one asked for.
Result<bool> set_codex_session_compression_state(const database::Database& db,
                                                 const std::filesystem::path& app_dir,
                                                 bool enabled);

}  // namespace tallowby::tools::codex
