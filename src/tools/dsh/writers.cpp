/*
 * Builds the set of callbacks that writes, removes, reads and checks the harness's providers.
 * Writes and removals share one lambda that finds the harness home, keeps first copies of the
 * files and then hands over to write_dsh_provider. The home is looked up again at each call
 * instead of being stored when the set is built.
 */
#include "tools/dsh/writers.hpp"

#include "live/predicates.hpp"
#include "models/provider.hpp"
#include "tools/dsh/files.hpp"
#include "tools/dsh/providers.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::dsh {

namespace {

// The user's own copies of the credentials store and the profiles, before the program first
// writes them.
Status keep_first_copies(const fs::path& app_dir, const fs::path& home) {
  TRY_VOID(keep_first_copy(app_dir, dsh_credentials_path(home)));
  for (const auto& path : live::dsh_all_surfaces(home)) {
    TRY_VOID(keep_first_copy(app_dir, path));
  }
  return {};
}

}  // namespace

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  const fs::path app_dir = deps.app_dir;
  // Holds its own copy of app_dir because the callbacks outlive this call and may outlive deps.
  // Settings of nullopt mean removal.
  auto write = [app_dir](const std::string& id, const std::optional<json::Value>& settings,
                         bool strict, const DatabaseStep& step) -> Status {
    const fs::path home = get_dsh_home();
    // Must come before the write, since a copy taken afterwards would already hold the program's
    // own changes. A failed copy ends the call before any provider is written.
    TRY_VOID(keep_first_copies(app_dir, home));
    return write_dsh_provider(home, id, settings, strict, step);
  };
  w.write_entry = [write](const std::string& id, const json::Value& settings, auto) {
    return write(id, settings, false, {});
  };
  w.remove_entry = [write](const std::string& id) { return write(id, std::nullopt, false, {}); };
  w.keyed_upsert = [write](const std::string& key, const json::Value& settings, bool strict,
                           const DatabaseStep& step) { return write(key, settings, strict, step); };
  w.keyed_remove = [write](const std::string& key, const DatabaseStep& step) {
    return write(key, std::nullopt, false, step);
  };
  w.read_live_providers = [] { return read_dsh_live_providers(get_dsh_home()); };
  w.has_live_provider = [](const std::string& id) {
    return dsh_live_has_provider(get_dsh_home(), id);
  };
  w.check_shape = [](const models::Provider& provider) {
    return validate_dsh_provider(provider.id, provider.settings_config);
  };
  return w;
}

}  // namespace tallowby::tools::dsh
