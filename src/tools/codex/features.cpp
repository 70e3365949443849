#include "tools/codex/features.hpp"

#include "core/json.hpp"
#include "core/toml_doc.hpp"
#include "core/paths.hpp"
#include "core/toml_json.hpp"
#include "live/toml_edit.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::tools::codex {

bool codex_feature_enabled(std::string_view config_text, std::string_view key) {
  auto doc = toml::parse(config_text);
  if (!doc) {
    return false;
  }
  const json::Value root = toml::to_json(*doc);
  auto features = root.find("features");
  if (features == root.end() || !features->is_object()) {
    return false;
  }
  auto it = features->find(std::string(key));
  if (it == features->end()) {
    return false;
  }
  if (it->is_boolean()) {
    return it->get<bool>();
  }
  if (it->is_object()) {
    auto enabled = it->find("enabled");
    return enabled != it->end() && enabled->is_boolean() && enabled->get<bool>();
  }
  return false;
}

namespace {

std::filesystem::path current_codex_dir() {
  return codex_config_dir(core::get_home_dir(),
                          settings::config_dir_override(models::AppType::Codex));
}

Result<bool> compression_state(const std::filesystem::path& dir) {
  return codex_feature_enabled(TRY(read_codex_config_text(dir)), kSessionCompressionFeature);
}

}  // namespace

Result<bool> codex_feature_flag(std::string_view key) {
  return codex_feature_enabled(TRY(read_codex_config_text(current_codex_dir())), key);
}

Result<bool> codex_session_compression_enabled() {
  return codex_feature_flag(kSessionCompressionFeature);
}

live::LiveTransform codex_config_patch_transform(live::TomlPatchSet patches) {
  return [patches = std::move(patches)](
             const live::Path& target,
             const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    std::optional<std::string_view> view;
    if (current) {
      view = *current;
    }
    auto text = live::patch_toml_text(patches, target.string(), view);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    return live::OptBytes(std::move(*text));
  };
}

Result<bool> set_codex_session_compression_state(const database::Database& db,
                                                 const std::filesystem::path& app_dir,
                                                 bool enabled) {
  const std::filesystem::path dir = current_codex_dir();
  if (TRY(compression_state(dir)) == enabled) {
    return enabled;
  }
  const mode::PublishStep publish = mode::publish_step_for(db);
  mode::LiveWriteGuard guard = TRY(mode::begin_live_write(app_dir, "codex", publish));
  live::LiveEdit edit;
  edit.path = codex_config_path(dir);
  const live::KeyPath key = {"features", std::string(kSessionCompressionFeature)};
  live::TomlPatchSet patches;
  if (enabled) {
    patches.sets.push_back({key, toml::Item(toml::Value::boolean(true))});
  } else {
    patches.removes.push_back(key);
  }
  edit.transform = codex_config_patch_transform(std::move(patches));
  std::vector<mode::PlannedFile> files;
  files.push_back(std::move(edit));
  (void)TRY(mode::run_live_write(guard, "apply", std::move(files), mode::PendingTarget{}, publish));
  return compression_state(dir);
}

}  // namespace tallowby::tools::codex
