/*
 * Fills a tool writer record with callbacks that write, remove and read OpenClaw providers, so
 * that a caller needs no knowledge of the file's place or layout. The callbacks hold only the two
 * directories and work out the file through live_files on each call, instead of keeping a path.
 * Both changing callbacks run keep_first_copy before they edit the configuration.
 */
#include "tools/openclaw/writers.hpp"

#include <system_error>

#include "models/provider.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::openclaw {

Files live_files(const fs::path& home) {
  Files files;
  files.config =
      config_path(openclaw_dir(home, settings::config_dir_override(models::AppType::OpenClaw)));
  files.backup_dir = settings::app_config_dir() / "backups" / "openclaw";
  files.retain = settings::backup_retain_count();
  return files;
}

Result<json::Value> read_live_config(const fs::path& home) {
  const fs::path path = live_files(home).config;
  // With ec given, a failed status query is reported there instead of thrown.
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) {
    return fail(AppError::localized("openclaw.config.missing", "OpenClaw 配置文件不存在",
                                    "OpenClaw configuration file not found"));
  }
  return read_config(path);
}

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  // Copied into locals because the lambdas below outlive this call, while deps is only a
  // reference.
  const fs::path home = deps.home;
  const fs::path app_dir = deps.app_dir;
  // The entry goes in as given: the provider service decides between the typed record's written
  // form and the card's settings as they stand.
  w.write_entry = [home, app_dir](const std::string& id, const json::Value& settings,
                                  auto) -> Status {
    Files files = live_files(home);
    // Has to come before the edit: afterwards the file would already hold the new entry. A failure
    // here returns with the configuration not yet edited.
    TRY_VOID(keep_first_copy(app_dir, files.config));
    TRY(upsert_provider(files, id, settings));
    return {};
  };
  w.remove_entry = [home, app_dir](const std::string& id) -> Status {
    Files files = live_files(home);
    TRY_VOID(keep_first_copy(app_dir, files.config));
    TRY(remove_provider(files, id));
    return {};
  };
  w.config_dir = [home] { return live_files(home).config.parent_path(); };
  w.read_live = [home]() { return read_live_config(home); };
  w.read_live_providers = [home]() -> Result<json::Value> {
    return read_providers(live_files(home).config);
  };
  w.has_live_provider = [home](const std::string& id) -> Result<bool> {
    json::Value providers = TRY(read_providers(live_files(home).config));
    return providers.contains(id);
  };
  return w;
}

}  // namespace tallowby::tools::openclaw
