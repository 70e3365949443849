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
  auto snapshot = TRY(core::fs::read_file_snapshot(path));
  auto doc = TRY(live::jsonc_parse_document(snapshot ? *snapshot : std::string("{}")));
  json::Value root = doc.value;
  TRY_VOID(change(root));
  return save_jsonc_document(path, doc, root, owner_only_new_file());
}

}  // namespace tallowby::tools::qoder
