/*
 * Moves Claude settings between a stored card and the live file in both directions. For viewing,
 * the card's provider part is projected onto a copy of the live document, and stored values that
 * disagree with it are listed. For saving, the edited text is compared with the base the user
 * started from and divided into the card's new settings and a list of changes for the live file.
 * Flags in `env` need extra care, because they can belong to either side.
 */
#include "services/provider/claude_editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "live/engine.hpp"
#include "live/json_edit.hpp"
#include "mode/current.hpp"
#include "models/provider.hpp"
#include "services/provider/editor_json.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/claude_code/provider_settings.hpp"

namespace tallowby::services::provider {
namespace {

using editor_json::copy_of;
using editor_json::differ;
using editor_json::member;
using editor_json::union_keys;

namespace cc = tools::claude_code;

// An absent or null `env` is accepted. `which` tells the user whether the edited or the base
// settings were at fault.
Status check_shape(const json::Value& settings, std::string_view which) {
  const json::Value* env = member(settings, "env");
  if (!settings.is_object() || (env != nullptr && !env->is_null() && !env->is_object())) {
    return fail(AppError::localized(
        "provider.claude.editor.invalid_shape",
        fmt::format("Claude 配置必须是 JSON 对象，env 也必须是对象（{}）", which),
        fmt::format("Claude configuration and its env must be JSON objects ({})", which)));
  }
  return {};
}

// `env` is left out because its members are compared one by one, not as a single value.
bool is_user_setting_key(const std::string& key) {
  return key != "env" && !cc::is_claude_provider_setting_key(key) &&
         !cc::is_claude_metadata_key(key);
}

}  // namespace

Result<ClaudeEditorMerge> merge_claude_editor_settings(const json::Value* stored,
                                                       const json::Value& edited,
                                                       const json::Value& base) {
  TRY_VOID(check_shape(edited, "edited"));
  TRY_VOID(check_shape(base, "base"));
  const json::Value stored_settings = stored ? *stored : json::Value::object();
  const json::Value* stored_env = member(stored_settings, "env");
  const json::Value* base_env = member(base, "env");
  const json::Value* edited_env = member(edited, "env");

  // Flags that came from the live file, not from the provider.
  std::vector<std::string> live_only;
  // Collects flags that the base shows but the stored card lacks. If the card has no `env` object,
  // every flag in the base counts as live-only.
  if (base_env != nullptr && base_env->is_object()) {
    for (auto it = base_env->begin(); it != base_env->end(); ++it) {
      if (cc::is_claude_env_flag(it.key()) &&
          (stored_env == nullptr || !stored_env->is_object() || !stored_env->contains(it.key()))) {
        live_only.push_back(it.key());
      }
    }
  }
  cc::ClaudeProviderSplit split = cc::split_claude_provider_settings(edited);
  // An untouched live-only flag must not slip into the card. If the base has a flag at "1" and the
  // edit still has "1", it is erased from the split; changed to "0", it stays and becomes part of
  // the card.
  for (const std::string& name : live_only) {
    auto it = split.flags.find(name);
    if (it != split.flags.end() && !differ(&*it, member(*base_env, name))) {
      split.flags.erase(it);
    }
  }
  std::vector<std::string> deleted_live_only;
  // Deleted live-only flags are remembered because the split can't show them: a flag missing from
  // the edit simply isn't there, and the card never held it.
  for (const std::string& name : live_only) {
    if (member(edited_env ? *edited_env : json::Value(), name) == nullptr) {
      deleted_live_only.push_back(name);
    }
  }

  ClaudeEditorMerge out;
  out.merged = cc::merge_claude_provider_part(stored_settings, split);
  // Walking the keys of both sides catches additions and removals as well as changed values. Each
  // change carries the old value too, so a later write can tell what the user started from.
  for (const std::string& key : union_keys(&base, &edited)) {
    if (!is_user_setting_key(key)) {
      continue;
    }
    const json::Value* b = member(base, key);
    const json::Value* e = member(edited, key);
    if (differ(b, e)) {
      out.changes.push_back({{key}, copy_of(b), copy_of(e)});
    }
  }
  for (const std::string& name : union_keys(base_env, edited_env)) {
    if (cc::is_claude_provider_env_key(name)) {
      continue;
    }
    // Flags normally travel with the card, so they are skipped here. The exception is a deleted
    // live-only flag, which can reach the file only as an `env` change.
    if (cc::is_claude_env_flag(name) &&
        std::ranges::find(deleted_live_only, name) == deleted_live_only.end()) {
      continue;
    }
    const json::Value* b = base_env ? member(*base_env, name) : nullptr;
    const json::Value* e = edited_env ? member(*edited_env, name) : nullptr;
    if (differ(b, e)) {
      out.changes.push_back({{"env", name}, copy_of(b), copy_of(e)});
    }
  }
  return out;
}

Result<ClaudeEditorLive> claude_editor_live_settings(const std::filesystem::path& path,
                                                     const json::Value* current,
                                                     const json::Value& settings_config) {
  auto bytes = live::read_live_text(path);
  if (!bytes) {
    return fail(live::live_error_to_app_error(std::move(bytes.error())));
  }
  auto doc = live::parse_json_document(
      path.string(), *bytes ? std::optional<std::string_view>(**bytes) : std::nullopt);
  if (!doc) {
    return fail(live::live_error_to_app_error(std::move(doc.error())));
  }
  ClaudeEditorLive out;
  // Two copies are taken: `live` stays as read, while the patches below alter `projected` alone.
  out.live = doc->root;
  out.projected = doc->root;
  std::optional<cc::ClaudeProviderSplit> previous;
  if (current != nullptr) {
    previous = cc::split_claude_provider_settings(*current);
  }
  // The current card's split tells the plan which keys the file holds from it; with no current
  // card a null pointer is passed.
  const live::JsonPatchSet plan = cc::claude_provider_key_filter(
      previous ? &*previous : nullptr, cc::split_claude_provider_settings(settings_config));
  auto applied = live::apply_json_patches(plan, path.string(), out.projected);
  if (!applied) {
    return fail(live::live_error_to_app_error(std::move(applied.error())));
  }
  return out;
}

Result<std::pair<EditorDifferences, json::Value>> claude_editor_view(
    const std::filesystem::path& path, const json::Value* current,
    const json::Value& settings_config) {
  ClaudeEditorLive live_settings = TRY(claude_editor_live_settings(path, current, settings_config));
  const json::Value& projected = live_settings.projected;
  EditorDifferences differences;
  // Only the card's own keys are walked, so a setting found just in the live file is not reported
  // as a difference.
  if (settings_config.is_object()) {
    for (auto it = settings_config.begin(); it != settings_config.end(); ++it) {
      if (is_user_setting_key(it.key()) && differ(&it.value(), member(projected, it.key()))) {
        differences.push_back({{it.key()}, it.value()});
      }
    }
  }
  const json::Value* env = member(settings_config, "env");
  const json::Value* live_env = member(projected, "env");
  if (env != nullptr && env->is_object()) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      // Provider keys and flags were already projected from this card, so only the remaining
      // variables are compared with the live values.
      if (cc::is_claude_provider_env_key(it.key()) || cc::is_claude_env_flag(it.key())) {
        continue;
      }
      if (differ(&it.value(), live_env ? member(*live_env, it.key()) : nullptr)) {
        differences.push_back({{"env", it.key()}, it.value()});
      }
    }
  }
  return std::make_pair(std::move(differences), projected);
}

Result<std::pair<EditorDifferences, json::Value>> claude_editor_view(
    const tools::WriterDeps& deps, const json::Value& settings_config) {
  // In routing mode the file holds the routed card's part, else the current card's.
  const std::optional<models::Provider> current =
      TRY(mode::effective_current_provider(deps.db, deps.app_dir, models::AppType::Claude));
  // The pointer refers into `current`, which lives until this call has returned.
  return claude_editor_view(cc::claude_settings_path(deps.home),
                            current ? &current->settings_config : nullptr, settings_config);
}

}  // namespace tallowby::services::provider
