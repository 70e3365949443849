#include "tools/copilot/writers.hpp"

#include "models/provider.hpp"
#include "settings/settings_store.hpp"
#include "tools/copilot/providers_document.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/copilot/providers_transaction.hpp"

namespace tallowby::tools::copilot {

namespace {

// Worked out on every call: the folder override and the CLI's variables may change.
CopilotFiles files_for(const Path& home, const Path& app_dir) {
  std::optional<std::string> override_dir;
  if (auto dir = settings::config_dir_override(models::AppType::Copilot)) {
    override_dir = dir->string();
  }
  const Path cli_home = copilot_home(home, override_dir);
  return {.providers = copilot_providers_path(cli_home),
          .settings = copilot_settings_path(cli_home),
          .app_dir = app_dir};
}

// The card's settings in the providers.json form (cards saved as COPILOT_PROVIDER_* variables
// converted).
json::Value byom_settings(const json::Value& settings) {
  if (auto converted = convert_copilot_env_settings(settings)) {
    return std::move(*converted);
  }
  return settings;
}

}  // namespace

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  const Path home = deps.home;
  const Path app_dir = deps.app_dir;
  w.keyed_upsert = [home, app_dir](const std::string& key, const json::Value& settings, bool strict,
                                   const DatabaseStep& database_step) -> Status {
    const json::Value written = byom_settings(settings);
    return run_copilot_change(files_for(home, app_dir),
                              {.change = CopilotChange::Write,
                               .id = key,
                               .settings = &written,
                               .refuse_existing = strict},
                              database_step);
  };
  w.keyed_add_to_live = [home, app_dir](const std::string& key, const json::Value& settings,
                                        const DatabaseStep& database_step) -> Status {
    const json::Value written = byom_settings(settings);
    return run_copilot_change(files_for(home, app_dir),
                              {.change = CopilotChange::AddToLive, .id = key, .settings = &written},
                              database_step);
  };
  w.keyed_remove = [home, app_dir](const std::string& key,
                                   const DatabaseStep& database_step) -> Status {
    return run_copilot_change(files_for(home, app_dir),
                              {.change = CopilotChange::Remove, .id = key}, database_step);
  };
  w.read_live = [home]() -> Result<json::Value> {
    const CopilotFiles files = files_for(home, {});
    return read_copilot_live_settings(files.settings, files.providers);
  };
  w.read_live_providers = [home]() -> Result<json::Value> {
    const json::Value document = TRY(parse_copilot_providers_file(files_for(home, {}).providers));
    return copilot_live_provider_configs(document);
  };
  w.has_live_provider = [home](const std::string& key) -> Result<bool> {
    const json::Value document = TRY(parse_copilot_providers_file(files_for(home, {}).providers));
    return copilot_has_provider(document, key);
  };
  w.check_shape = [](const models::Provider& provider) -> Status {
    return validate_copilot_settings(provider.id, provider.settings_config);
  };
  w.endpoint_and_key = [](const models::Provider& provider) -> EndpointAndKey {
    const json::Value settings = byom_settings(provider.settings_config);
    const json::Value* entry = json::find_member(settings, "provider");
    if (entry == nullptr || !entry->is_object()) {
      return {};
    }
    const std::string key = mode::string_member(*entry, "apiKey");
    return {mode::string_member(*entry, "baseUrl"),
            key.empty() ? mode::string_member(*entry, "bearerToken") : key};
  };
  return w;
}

}  // namespace tallowby::tools::copilot
