#pragma once
// The shared settings layer of the managed Claude accounts: the user's working folders linked
// into each account folder, CLAUDE.md imported, the non-provider part of settings.json merged
// three-way against what was mirrored last time (".mirror-state.json" in the account folder),
// and the MCP servers and two onboarding keys of Claude Code's global configuration copied.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::services::accounts::claude {

using Path = std::filesystem::path;

struct ClaudeSharedSources {
  Path config_dir;     // Claude Code's configuration folder
  Path global_config;  // its global configuration (.claude.json)
};
ClaudeSharedSources claude_shared_sources(const Path& home);

// What the last mirror put into an account (".mirror-state.json"): the filtered shared settings
// (none before the first mirror of settings; any JSON value is taken) and the names of the
// shared MCP servers (none before the first mirror of the global configuration; ascending, no
// name twice, however the file lists them).
struct ClaudeMirrorState {
  std::optional<json::Value> settings;
  std::optional<std::vector<std::string>> mcp;
  friend bool operator==(const ClaudeMirrorState&, const ClaudeMirrorState&) = default;
};
// The record in `file`: the object {"settings", "mcp"} (other keys skipped, a key given twice
// refused) or the array [settings, mcp]. A file that cannot be read is an I/O error naming it;
// one that does not read as the record, the parse error naming it and the place.
Result<ClaudeMirrorState> read_claude_mirror_state(const Path& file);

bool keep_shared_env_entry(std::string_view name);
// The shared settings without the provider-owned keys and env entries.
json::Value filtered_shared_settings(const json::Value& shared);
// None for a missing, unreadable or unparsable file; a BOM is dropped, blank text is {}.
std::optional<json::Value> read_json_lenient(const Path& path);

// `account_config` is the account's configuration folder, `account_dir` its parent.
Status mirror_claude_shared_layer(const ClaudeSharedSources& sources, const Path& account_config,
                                  const Path& account_dir);
// Both log their failures and never fail.
void sync_claude_shared_layer(const ClaudeSharedSources& sources, const Path& account_config);
void sync_claude_account_shared_layers(const ClaudeSharedSources& sources, const Path& app_dir);

}  // namespace tallowby::services::accounts::claude
