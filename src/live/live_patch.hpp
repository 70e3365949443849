#pragma once
// Live-file patches that carry a provider editor's changes: what the user changed in the
// editor is applied to the file as it is now, after checking that nobody else changed those
// values since the editor read them. The journaled write applies one patch per file under the
// file's path lock (as_live_transform turns a patch into the engine's transform).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "live/engine.hpp"
#include "live/env_edit.hpp"
#include "live/json_edit.hpp"
#include "live/live_error.hpp"

namespace tallowby::live {

// One editor change in a JSON file.
struct JsonEditChange {
  KeyPath key_path;                   // member names from the document root
  std::optional<json::Value> base;    // what the editor showed; none: the member did not exist
  std::optional<json::Value> edited;  // what the user saved; none: the user removed it
};

// One editor change in a .env file.
struct EnvEditChange {
  std::string name;
  std::optional<std::string> base;
  std::optional<std::string> edited;
};

// What to do with a change whose value the file no longer holds as the editor showed it.
enum class ConflictPolicy : std::uint8_t {
  Refuse,      // "refuse": any conflict refuses the whole save
  KeepMine,    // "keepMine": every change is applied
  KeepTheirs,  // "keepTheirs": conflicting changes are dropped, the others applied
};
std::string_view conflict_policy_name(ConflictPolicy policy);
std::optional<ConflictPolicy> conflict_policy_from_name(std::string_view name);

// Runs the conflict check over the changes in order and answers the ones that go on. `note_of`
// gives the conflict note of one change, none when it does not conflict. "keepTheirs" drops the
// conflicting ones; "refuse" fails with EditConflict naming every note when there is one.
template <class Change>
LiveResult<std::vector<const Change*>> check_edit_changes(
    const Path& path, const std::vector<Change>& changes, ConflictPolicy policy,
    const std::function<std::optional<std::string>(const Change&)>& note_of) {
  std::vector<const Change*> accepted;
  std::vector<std::string> notes;
  for (const Change& change : changes) {
    std::optional<std::string> note = note_of(change);
    if (note) {
      notes.push_back(std::move(*note));
      if (policy == ConflictPolicy::KeepTheirs) {
        continue;
      }
    }
    accepted.push_back(&change);
  }
  if (policy == ConflictPolicy::Refuse && !notes.empty()) {
    return std::unexpected(LiveError::edit_conflict(path.string(), std::move(notes)));
  }
  return accepted;
}

// An editor save's changes to the user's own settings of one tool (Gemini CLI: .env and
// settings.json).
struct EditorChangeSet {
  std::vector<EnvEditChange> env_changes;
  std::vector<JsonEditChange> settings_changes;
  ConflictPolicy on_conflict = ConflictPolicy::Refuse;
};

// None when `current` (none: the member is missing) equals the change's base or its edited
// value, absence equal only to absence; else the key path joined with "." ("<root>").
std::optional<std::string> json_value_conflict_note(const JsonEditChange& change,
                                                    const json::Value* current);

// A plan that removes each change without an edited value and sets the others (missing parent
// objects are created), in list order.
JsonPatchSet partition_json_edits(const std::vector<JsonEditChange>& changes);

// Claude Code settings.json after an editor save: the changes, then the provider's plan.
struct ClaudeSettingsPatch {
  std::optional<JsonPatchSet> plan;
  std::vector<JsonEditChange> changes;
  ConflictPolicy policy = ConflictPolicy::Refuse;

  LiveResult<std::string> apply(const Path& path, const OptBytes& current) const;
  // apply(), free to take the bytes out of `current`: they are freed once the value is known
  // to change, before its new text is written, and given back as the result when it is not.
  LiveResult<std::string> apply_taking(const Path& path, OptBytes& current) const;
};

// Gemini CLI settings.json. The provider-owned `security.auth.selectedType` and `model.name`
// are left out of the conflict comparison and keep their live values through the editor's
// changes; only the plan may change them.
struct GeminiSettingsPatch {
  std::optional<JsonPatchSet> plan;
  std::optional<EditorChangeSet> editor;  // its settings changes and policy

  LiveResult<std::string> apply(const Path& path, const OptBytes& current) const;
  // apply(), free to take the bytes out of `current`: they are freed once the value is known
  // to change, before its new text is written, and given back as the result when it is not.
  LiveResult<std::string> apply_taking(const Path& path, OptBytes& current) const;
};

// Gemini CLI .env: the editor's variable changes, then the provider's plan. Without either the
// text stays as it is ("" for a missing file).
struct GeminiEnvPatch {
  std::optional<EnvPatch> plan;
  std::optional<EditorChangeSet> editor;  // its .env changes and policy

  LiveResult<std::string> apply(const Path& path, const OptBytes& current) const;
};

struct JsonEditChecks {
  std::vector<JsonEditChange> changes;
  ConflictPolicy policy = ConflictPolicy::Refuse;
};

// A JSON file (Antigravity config.json) patched with checked changes and then a plan; either
// may be missing.
struct GuardedJsonPatch {
  std::optional<JsonEditChecks> checks;
  std::optional<JsonPatchSet> plan;

  LiveResult<std::string> apply(const Path& path, const OptBytes& current) const;
  // apply(), free to take the bytes out of `current`: they are freed once the value is known
  // to change, before its new text is written, and given back as the result when it is not.
  LiveResult<std::string> apply_taking(const Path& path, OptBytes& current) const;
};

// The engine transform that applies `patch` (the result always holds text).
template <class Patch>
LiveTransform as_live_transform(Patch patch) {
  return [patch = std::move(patch)](const Path& path, OptBytes& current) -> LiveResult<OptBytes> {
    LiveResult<std::string> text;
    if constexpr (requires { patch.apply_taking(path, current); }) {
      text = patch.apply_taking(path, current);
    } else {
      text = patch.apply(path, current);
    }
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    return OptBytes(std::move(*text));
  };
}

}  // namespace tallowby::live
