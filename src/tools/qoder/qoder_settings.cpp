/*
 * Locates an edition's configuration folder, settings file and lock, and edits JSONC files through
 * a caller's change function. The edit reads the file, applies the change to a copy and saves only
 * if that succeeded; it takes no lock itself, so callers editing shared settings hold one around
 * it.
 */
#include "tools/qoder/qoder_settings.hpp"

#include <cstdlib>
#include <string>

#include "core/fs.hpp"
#include "live/jsonc_editor.hpp"
#include "settings/settings_store.hpp"
#include "tools/env_placeholders.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::qoder {

bool is_qoder_cn() { return settings::qoder_edition_is_cn(settings::settings_snapshot()); }

std::filesystem::path qoder_config_dir(bool cn_edition) {
  if (auto dir = settings::qoder_config_dir_override(cn_edition)) {
    return *dir;
  }
  const char* env = std::getenv(cn_edition ? "QODERCN_CONFIG_DIR" : "QODER_CONFIG_DIR");
  // An empty variable counts as unset; otherwise the settings path would become a bare relative
  // "settings.json".
  if (env != nullptr && *env != '\0') {
    return env;
  }
  return core::fs::get_home_dir() / (cn_edition ? ".qoder-cn" : ".qoder");
}

std::filesystem::path qoder_settings_path(bool cn_edition) {
  return qoder_config_dir(cn_edition) / "settings.json";
}

core::fs::FileTarget qoder_settings_lock_target(bool cn_edition) {
  return cn_edition ? core::fs::FileTarget::QoderSettingsCn : core::fs::FileTarget::QoderSettings;
}

Status edit_jsonc_file(const std::filesystem::path& path,
                       const std::function<Status(json::Value& root)>& change) {
  // The two-parameter lambda selects the other overload, so this does not call itself.
  return edit_jsonc_file(path,
                         [&](json::Value& root, const TopLevelKeyCount&) { return change(root); });
}

Status edit_jsonc_file(
    const std::filesystem::path& path,
    const std::function<Status(json::Value& root, const TopLevelKeyCount& count)>& change) {
  auto snapshot = TRY(core::fs::read_file_snapshot(path));
  auto doc = TRY(live::jsonc_parse_document(snapshot ? *snapshot : std::string("{}")));
  json::Value root = doc.value;
  // Counts on `doc`, which the change never touches, so the answer describes the file as read even
  // after `root` was edited.
  const TopLevelKeyCount count = [&doc](std::string_view key) {
    return live::jsonc_count_top_level_key(doc, key);
  };
  TRY_VOID(change(root, count));
  if (!snapshot) {
    // A file made from nothing has no layout to keep: the plain two-space form, not members
    // spliced into "{}".
    if (json::equal(root, doc.value)) {
      // Nothing was changed, so a missing file stays missing.
      return {};
    }
    return core::fs::write_file_atomic(path, json::dump_pretty(root) + "\n", owner_only_new_file());
  }
  return save_jsonc_document(path, doc, root, owner_only_new_file());
}

AppError qoder_invalid_input(std::string_view text) {
  return AppError::invalid_input(std::string(text));
}

}  // namespace tallowby::tools::qoder
