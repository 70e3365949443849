#include "tools/codebuddy/writers.hpp"

#include "core/guarded_write.hpp"
#include "core/paths.hpp"
#include "models/provider.hpp"
#include "tools/codebuddy/codebuddy_config.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::codebuddy {

ToolWriters make_writers(const WriterDeps& deps) {
  const Path home = deps.home;
  // The user's models.json is kept beside the other tools' first-write copies before the
  // program first changes it.
  const Path backups_home = deps.app_dir;
  auto keep_copy = [home, backups_home] {
    return keep_first_copy(backups_home, codebuddy_models_path(home));
  };
  ToolWriters w;
  w.write_entry = [home, keep_copy](const std::string& id, const json::Value& settings,
                                    auto) -> Status {
    TRY_VOID(keep_copy());
    return upsert_codebuddy_model(home, id, settings);
  };
  w.remove_entry = [home, keep_copy](const std::string& id) -> Status {
    TRY_VOID(keep_copy());
    return remove_codebuddy_model(home, id);
  };
  // The row is saved inside the file edit: a failed save puts models.json back.
  w.keyed_upsert = [home, keep_copy](const std::string& key, const json::Value& settings,
                                     bool strict, const DatabaseStep& database_step) -> Status {
    TRY_VOID(keep_copy());
    return core::fs::guarded_config_write(
        codebuddy_models_path(home),
        [&] {
          return strict ? add_codebuddy_model(home, key, settings)
                        : upsert_codebuddy_model(home, key, settings);
        },
        [&] { return database_step ? database_step() : Status{}; });
  };
  w.keyed_remove = [home, keep_copy](const std::string& key,
                                     const DatabaseStep& database_step) -> Status {
    TRY_VOID(keep_copy());
    return core::fs::guarded_config_write(
        codebuddy_models_path(home), [&] { return remove_codebuddy_model(home, key); },
        [&] { return database_step ? database_step() : Status{}; });
  };
  w.read_live_providers = [home]() { return read_codebuddy_models(home); };
  w.has_live_provider = [home](const std::string& id) { return codebuddy_model_is_live(home, id); };
  w.check_shape = [](const models::Provider& provider) -> Status {
    if (provider.category == "official") {
      return {};
    }
    return validate_codebuddy_model(provider.id, provider.settings_config);
  };
  return w;
}

}  // namespace tallowby::tools::codebuddy
