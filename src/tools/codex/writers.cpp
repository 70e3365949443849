#include "tools/codex/writers.hpp"

#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/projection.hpp"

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

Status codex_apply_live_edits(const WriterDeps& deps, const live::TomlLiveEditSet& edits) {
  if (edits.edits.empty()) {
    return {};
  }
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  mode::LiveWriteGuard guard = TRY(mode::begin_live_write(
      deps.app_dir, std::string(models::app_type_id(models::AppType::Codex)), publish));
  const Path dir = codex_dir_for(deps);
  // A config.toml that carries a key stays private through the rewrite.
  const bool holds_key =
      codex_config_text_holds_secret(read_codex_config_text(dir).value_or(std::string()));
  live::LiveEdit edit{
      .path = codex_config_path(dir),
      .is_private = holds_key,
      .transform = [edits](const live::Path& path,
                           const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
        auto text = live::apply_live_edits_to_text(path, current, edits);
        if (!text) {
          return std::unexpected(std::move(text.error()));
        }
        return live::OptBytes(std::move(*text));
      }};
  (void)TRY(
      mode::run_live_write(guard, "apply", {std::move(edit)}, mode::PendingTarget{}, publish));
  return {};
}

}  // namespace tallowby::tools::codex
