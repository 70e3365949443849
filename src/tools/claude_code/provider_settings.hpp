#pragma once
// Which parts of Claude Code's settings.json belong to a provider (endpoint, key, models, cloud
// switches) and which to the user, and the patch plans that replace one provider's part of the
// live file by another's while every other member stays. Used by the Claude writers, the proxy
// takeover, the provider editor and the import of live settings.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "live/json_edit.hpp"

namespace tallowby::tools::claude_code {

// Provider-owned top-level keys ("apiKeyHelper", "model", "modelPicker", ...), exact names.
bool is_claude_provider_setting_key(std::string_view key);
// Provider-owned `env` names: "ANTHROPIC_*", "AWS_*", "VERTEX_REGION_*", the cloud switches,
// the sign-in variables and "CLAUDE_CODE_SKIP_*_AUTH".
bool is_claude_provider_env_key(std::string_view name);
// The sixteen feature flags a provider may carry under `env`; a user's flag survives as long as
// no provider claims it.
bool is_claude_env_flag(std::string_view name);
// The 38 `env` names a Claude provider writes and a removal blanks instead of deleting
// (endpoint, key, headers, every model, name and description key, the cloud switches and
// twelve of the flags).
bool is_provider_owned_claude_env_key(std::string_view name);
// "api_format", "apiFormat", "openrouter_compat_mode", "openrouterCompatMode": the program's
// own members of a settingsConfig, never compared with or written into the live file.
bool is_claude_metadata_key(std::string_view key);

// Keys of a common configuration snippet: what several providers may share.
bool is_shareable_claude_env_key(std::string_view name);
bool is_shareable_claude_setting_key(std::string_view key);

// Brings the model keys of `settings.env` to the current names: the haiku, sonnet and opus
// defaults are filled from ANTHROPIC_MODEL / ANTHROPIC_SMALL_FAST_MODEL where absent, and the
// small-fast key is dropped. True when anything changed.
bool normalise_claude_model_keys(json::Value& settings);

// The provider-owned parts of one settings object, each in source order.
struct ClaudeProviderSplit {
  json::Value settings = json::Value::object();  // provider-owned top-level members
  json::Value env = json::Value::object();       // provider-owned env members
  json::Value flags = json::Value::object();     // env members that are Claude env flags
};

ClaudeProviderSplit split_claude_provider_settings(const json::Value& settings);
// Top-level members, then env members, then flags, as (key path, value).
std::vector<std::pair<live::KeyPath, json::Value>> claude_split_entries(
    const ClaudeProviderSplit& split);

// The plan that puts `next` into settings.json in place of whatever provider part the file
// holds; `previous` lets a flag the previous provider wrote go when the user left it alone.
live::JsonPatchSet claude_provider_key_filter(const ClaudeProviderSplit* previous,
                                              const ClaudeProviderSplit& next);
// Adds the rule that blanks (sets to "") a removed provider-owned env name instead of deleting
// it, so that a variable exported in the shell cannot take its place.
void claude_add_env_blank_rule(live::JsonPatchSet& plan);
// Whether a member of the live `env` was blanked by `edits`: its value is neither null nor
// blank, `edited_env` holds the key as exactly "", and `edits` does not set ["env", key].
bool is_env_key_blanked_by_edits(std::string_view key, const json::Value& value,
                                 const json::Value& edited_env, const live::JsonPatchSet& edits);
// The env names `plan` would blank in `live_settings`, in the live order.
std::vector<std::string> claude_blanked_env_names(const live::JsonPatchSet& plan,
                                                  const json::Value& live_settings);
// Removes each named env member while its value is still "".
live::JsonPatchSet claude_remove_blank_env_plan(const std::vector<std::string>& names);

// `stored` with its provider part replaced by `split` (a stored top-level "apiKey" keeps that
// form for a Bedrock provider); a stored env that is not an object is replaced.
json::Value merge_claude_provider_part(const json::Value& stored, const ClaudeProviderSplit& split);

}  // namespace tallowby::tools::claude_code
