#pragma once
// The one write of Claude Code's settings file: a key filter (which keys the new card sets, which
// keys earlier cards owned and must go) and the editor's edits, applied to the file as it is now
// through the journaled write of the "claude" tool, with the blanked `env` entries recorded as
// tombstones and their sweep scheduled. The provider switch, the apply of a card, the editor
// save and the proxy takeover all write through here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/json_edit.hpp"
#include "live/live_patch.hpp"
#include "mode/journal.hpp"
#include "tools/claude_code/tombstones.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::claude_code {

// The removals every Claude write carries for what older versions of the program left in the
// settings: the top-level members "api_format", "apiFormat", "openrouter_compat_mode" and
// "openrouterCompatMode", and `env.CLAUDE_CONFIG_DIR` while it names the `config` folder of an
// account kept in "<app_config_dir>/claude-accounts/<32 hex digits>".
void add_claude_legacy_key_cleanup(live::JsonPatchSet& filter, const Path& app_config_dir);

// The key filter that replaces the provider part of `previous` (none: no previous card) by that
// of `next` (both settingsConfig values), with the legacy clean-up.
live::JsonPatchSet claude_switch_key_filter(const json::Value* previous, const json::Value& next,
                                            const Path& app_config_dir);

// The key filter as the write labelled `label` applies it: every label but "detach" also blanks
// the provider-owned `env` names the filter clears.
live::JsonPatchSet claude_operation(live::JsonPatchSet filter, std::string_view label);

struct ClaudeSettingsWrite {
  std::string label;                             // "switch", "apply", "detach", ...
  std::optional<live::JsonPatchSet> key_filter;  // none: the editor's edits only
  std::vector<live::JsonEditChange> edits;
  live::ConflictPolicy on_conflict = live::ConflictPolicy::Refuse;
  mode::PendingTarget target;
};

// The settings file's planned write (the operation, then the edits checked against the file).
mode::PlannedFile claude_settings_file(const Path& home, const ClaudeSettingsWrite& write);

// Runs the journaled write with the standard publish step. The sweeper records the keys the
// write blanks before it and schedules their removal after it.
Result<mode::LiveWriteOutcome> write_claude_settings(const WriterDeps& deps,
                                                     TombstoneSweeper& sweeper,
                                                     ClaudeSettingsWrite write);

}  // namespace tallowby::tools::claude_code
