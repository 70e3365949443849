/*
 * Plans and runs Gemini writes for three callers: a switch, a plain apply and an editor save. Each
 * validates the provider it is given before gemini_apply_live opens the write, so an invalid card
 * touches no file. The pending target decides the rest: one made from a provider id goes with a
 * switch, an empty one with an apply.
 */
#include "tools/gemini/gemini_writer.hpp"

#include "core/paths.hpp"
#include "mode/live_publish.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::tools::gemini {

std::vector<mode::PlannedFile> gemini_live_files(
    const Path& home, const std::optional<GeminiAuthSelection>& selection,
    const std::optional<live::EditorChangeSet>& changes) {
  std::vector<mode::PlannedFile> files;
  const bool env_changes = changes && !changes->env_changes.empty();
  const bool settings_changes = changes && !changes->settings_changes.empty();
  if (selection || env_changes) {
    // Provider plan and editor changes travel in one patch, so the file is written once. With
    // editor changes alone, no plan is assigned. With neither a selection nor any change, the
    // returned list is empty.
    live::GeminiEnvPatch patch;
    if (selection) {
      patch.plan = gemini_env_plan(*selection);
    }
    if (env_changes) {
      patch.editor = changes;
    }
    // The true flag marks the file as private because it holds the API key; settings.json below
    // passes false.
    files.push_back({gemini_env_path(home), true, live::as_live_transform(std::move(patch))});
  }
  if (selection || settings_changes) {
    live::GeminiSettingsPatch patch;
    if (selection) {
      patch.plan = gemini_settings_plan(*selection);
    }
    if (settings_changes) {
      patch.editor = changes;
    }
    files.push_back({gemini_settings_path(home), false, live::as_live_transform(std::move(patch))});
  }
  return files;
}

Result<mode::LiveWriteOutcome> gemini_apply_live(
    const WriterDeps& deps, std::string_view label,
    const std::optional<GeminiAuthSelection>& selection, mode::PendingTarget context,
    const std::optional<live::EditorChangeSet>& changes) {
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  // The guard is taken before the files are planned and stays held until the run returns. Both
  // calls get the same publish step.
  mode::LiveWriteGuard guard = TRY(
      mode::begin_live_write(deps.app_dir,
                             std::string(models::app_type_id(models::AppType::Gemini)), publish));
  return mode::run_live_write(guard, label, gemini_live_files(deps.home, selection, changes),
                              std::move(context), publish);
}

Status gemini_switch_live(const WriterDeps& deps, const models::Provider& provider) {
  // TRY returns early on a failed check; the outcome of a successful write is dropped, as callers
  // need only the status.
  GeminiAuthSelection selection = TRY(validated_gemini_auth_selection(provider));
  (void)TRY(gemini_apply_live(deps, "switch", selection, mode::new_live_write_context(provider.id),
                              std::nullopt));
  return {};
}

Status gemini_write_live(const WriterDeps& deps, const models::Provider& provider) {
  GeminiAuthSelection selection = TRY(validated_gemini_auth_selection(provider));
  (void)TRY(gemini_apply_live(deps, "apply", selection, mode::PendingTarget{}, std::nullopt));
  return {};
}

Status gemini_editor_save_live(const WriterDeps& deps, const live::EditorChangeSet& changes,
                               const models::Provider* provider, bool make_current) {
  std::optional<GeminiAuthSelection> selection;
  if (provider != nullptr) {
    selection = TRY(validated_gemini_auth_selection(*provider));
  } else if (changes.env_changes.empty() && changes.settings_changes.empty()) {
    return {};
  }
  // Both conditions are needed: make_current without a provider has no id to publish, so such a
  // save runs as "apply".
  const bool is_switch = provider != nullptr && make_current;
  mode::PendingTarget context =
      is_switch ? mode::new_live_write_context(provider->id) : mode::PendingTarget{};
  (void)TRY(gemini_apply_live(deps, is_switch ? "switch" : "apply", selection, std::move(context),
                              changes));
  return {};
}

}  // namespace tallowby::tools::gemini
