#include "tools/claude_code/settings_write.hpp"

#include <array>
#include <utility>

#include "core/fs.hpp"
#include "mode/live_publish.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/claude_code/provider_settings.hpp"

namespace tallowby::tools::claude_code {
namespace {

constexpr std::string_view kClaudeApp = "claude";

constexpr std::array<std::string_view, 4> kLegacyMetadataKeys = {
    "api_format", "apiFormat", "openrouter_compat_mode", "openrouterCompatMode"};

// The key filter as the write's label applies it, none without a filter.
std::optional<live::JsonPatchSet> operation_of(const ClaudeSettingsWrite& write) {
  if (!write.key_filter) {
    return std::nullopt;
  }
  return claude_operation(*write.key_filter, write.label);
}

}  // namespace

void add_claude_legacy_key_cleanup(live::JsonPatchSet& filter, const Path& app_config_dir) {
  for (std::string_view key : kLegacyMetadataKeys) {
    filter.removes.push_back({std::string(key)});
  }
  filter.remove_if.push_back(
      {{"env", "CLAUDE_CONFIG_DIR"}, [app_config_dir](const json::Value& value) {
         return core::fs::is_managed_claude_config_dir_value(app_config_dir, value);
       }});
}

live::JsonPatchSet claude_switch_key_filter(const json::Value* previous, const json::Value& next,
                                            const Path& app_config_dir) {
  std::optional<ClaudeProviderSplit> before;
  if (previous != nullptr) {
    before = split_claude_provider_settings(*previous);
  }
  live::JsonPatchSet filter =
      claude_provider_key_filter(before ? &*before : nullptr, split_claude_provider_settings(next));
  add_claude_legacy_key_cleanup(filter, app_config_dir);
  return filter;
}

live::JsonPatchSet claude_operation(live::JsonPatchSet filter, std::string_view label) {
  if (label != "detach") {
    claude_add_env_blank_rule(filter);
  }
  return filter;
}

mode::PlannedFile claude_settings_file(const Path& home, const ClaudeSettingsWrite& write) {
  return {claude_settings_path(home), false,
          live::as_live_transform(
              live::ClaudeSettingsPatch{operation_of(write), write.edits, write.on_conflict})};
}

Result<mode::LiveWriteOutcome> write_claude_settings(const WriterDeps& deps,
                                                     TombstoneSweeper& sweeper,
                                                     ClaudeSettingsWrite write) {
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  // The write lock stays held until the sweep is scheduled, so a sweep that is due meanwhile
  // sees the new generation.
  mode::LiveWriteGuard guard =
      TRY(mode::begin_live_write(deps.app_dir, std::string(kClaudeApp), publish));
  const std::optional<live::JsonPatchSet> operation = operation_of(write);
  const auto keys = sweeper.record(operation ? &*operation : nullptr, write.label != "detach");
  std::vector<mode::PlannedFile> files;
  files.push_back(claude_settings_file(deps.home, write));
  auto outcome =
      mode::run_live_write(guard, write.label, std::move(files), std::move(write.target), publish);
  sweeper.schedule(outcome.has_value(), write.key_filter.has_value(),
                   outcome && !outcome->moved.empty(), keys);
  return outcome;
}

}  // namespace tallowby::tools::claude_code
