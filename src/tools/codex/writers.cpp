#include "tools/codex/writers.hpp"

#include "settings/settings_store.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::tools::codex {

std::filesystem::path codex_dir_for(const WriterDeps& deps) {
  std::optional<std::filesystem::path> override_dir;
  if (deps.settings) {
    override_dir = settings::config_dir_override(models::AppType::Codex);
  }
  return codex_config_dir(deps.home, override_dir);
}

ToolWriters make_writers(const WriterDeps& deps) {
  ToolWriters w;
  w.read_live = [deps]() { return read_codex_live_settings(codex_dir_for(deps)); };
  return w;
}

}  // namespace tallowby::tools::codex
