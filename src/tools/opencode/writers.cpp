#include "tools/opencode/writers.hpp"

#include <system_error>

#include "models/provider.hpp"
#include "settings/settings_store.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::opencode {

namespace {

bool has_legacy_keys(const json::Value& entry) {
  return entry.is_object() &&
         (entry.contains("npm") || entry.contains("options") || entry.contains("api"));
}

std::optional<Format> format_hint(const models::Provider& provider) {
  return provider.meta ? provider.meta->opencode_config_format : std::nullopt;
}

}  // namespace

Result<fs::path> live_config_path(const fs::path& home) {
  return config_path(config_dir(home, settings::config_dir_override(models::AppType::OpenCode)));
}

Result<json::Value> read_live_config(const fs::path& home) {
  const fs::path path = TRY(live_config_path(home));
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) {
    return fail(AppError::io(path.string(), ec));
  }
  if (!exists) {
    return fail(AppError::localized("opencode.config.missing", "OpenCode 配置文件不存在",
                                    "OpenCode configuration file not found"));
  }
  return read_value(path);
}

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  const fs::path home = deps.home;
  const fs::path app_dir = deps.app_dir;
  // With a format the caller has settled the entry and its map. Without one the entry is taken
  // out of the settings and its map told from its keys; one without any legacy key goes back
  // where the file declares it natively.
  w.write_entry = [home, app_dir](const std::string& id, const json::Value& settings,
                                  std::optional<Format> format) -> Status {
    fs::path path = TRY(live_config_path(home));
    TRY_VOID(keep_first_copy(app_dir, path));
    if (format) {
      TRY(write_provider(path, id, settings, *format));
      return {};
    }
    Fragment fragment = TRY(extract_fragment(settings, id, std::nullopt));
    if (fragment.format == Format::V1 && !has_legacy_keys(fragment.entry)) {
      for (const auto& entry : TRY(read_providers(path))) {
        if (entry.id == id && entry.format == Format::V2) {
          fragment.format = Format::V2;
        }
      }
    }
    TRY(write_provider(path, id, fragment.entry, fragment.format));
    return {};
  };
  w.remove_entry = [home, app_dir](const std::string& id) -> Status {
    fs::path path = TRY(live_config_path(home));
    TRY_VOID(keep_first_copy(app_dir, path));
    TRY(remove_provider(path, id));
    return {};
  };
  w.config_dir = [home] {
    return config_dir(home, settings::config_dir_override(models::AppType::OpenCode));
  };
  w.read_live = [home]() { return read_live_config(home); };
  w.read_live_providers = [home]() -> Result<json::Value> {
    fs::path path = TRY(live_config_path(home));
    return read_live_providers(path);
  };
  w.has_live_provider = [home](const std::string& id) -> Result<bool> {
    fs::path path = TRY(live_config_path(home));
    json::Value providers = TRY(read_live_providers(path));
    return providers.contains(id);
  };
  w.check_shape = [](const models::Provider& provider) -> Status {
    Fragment fragment =
        TRY(extract_fragment(provider.settings_config, provider.id, format_hint(provider)));
    if (fragment.format == Format::V2) {
      TRY_VOID(validate_native_provider(provider.id, fragment.entry));
    }
    return {};
  };
  return w;
}

}  // namespace tallowby::tools::opencode
