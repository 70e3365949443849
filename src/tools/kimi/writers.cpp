/*
 * Builds the set of closures through which Kimi Code's live config file is edited and read. Each
 * closure works out the file's path when it is called. The four editing ones then run
 * keep_first_copy and go on to the edit only if that succeeded, handing the caller's database or
 * save step down to it. The reading ones parse the file afresh, so no state is shared between
 * calls.
 */
#include "tools/kimi/writers.hpp"

#include "models/provider.hpp"
#include "settings/settings_store.hpp"
#include "tools/kimi/kimi_config.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::kimi {

namespace {

// The override is looked up per call, so a closure made earlier follows a later change of the
// setting.
fs::path live_path(const fs::path& home) {
  return config_path(kimi_code_home(home, settings::config_dir_override(models::AppType::Kimi)));
}

}  // namespace

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  // Copied out of `deps` because the closures capture them by value and may outlive the record.
  const fs::path home = deps.home;
  const fs::path app_dir = deps.app_dir;
  w.keyed_upsert = [home, app_dir](const std::string& key, const json::Value& settings, bool strict,
                                   const DatabaseStep& database_step) -> Status {
    fs::path path = live_path(home);
    TRY_VOID(keep_first_copy(app_dir, path));
    return guarded_edit(path, key, &settings, strict, database_step);
  };
  w.keyed_remove = [home, app_dir](const std::string& key,
                                   const DatabaseStep& database_step) -> Status {
    fs::path path = live_path(home);
    TRY_VOID(keep_first_copy(app_dir, path));
    // A null settings pointer is what tells this edit from an upsert.
    return guarded_edit(path, key, nullptr, false, database_step);
  };
  w.keyed_add_to_live = [home, app_dir](const std::string& key, const json::Value& settings,
                                        const DatabaseStep& database_step) -> Status {
    fs::path path = live_path(home);
    TRY_VOID(keep_first_copy(app_dir, path));
    return add_provider_to_live(path, key, settings, database_step);
  };
  w.keyed_switch = [home, app_dir](
                       const std::string& key, const json::Value& settings,
                       const std::function<Status(const json::Value&)>& save_card) -> Status {
    fs::path path = live_path(home);
    TRY_VOID(keep_first_copy(app_dir, path));
    return switch_provider(path, key, settings, save_card);
  };
  w.live_current_provider = [home]() -> Result<std::string> {
    json::Value doc = TRY(read_config(live_path(home)));
    return default_model_provider(doc).value_or("");
  };
  w.read_live_providers = [home]() { return read_live_providers(live_path(home)); };
  w.has_live_provider = [home](const std::string& key) -> Result<bool> {
    json::Value doc = TRY(read_config(live_path(home)));
    auto providers = doc.find("providers");
    // A config without a `providers` entry answers false, not an error.
    return providers != doc.end() && providers->contains(key);
  };
  w.check_shape = [](const models::Provider& provider) -> Status {
    return validate_provider_settings(provider.id, provider.settings_config);
  };
  return w;
}

}  // namespace tallowby::tools::kimi
