/*
 * Turns one transform of a tool's settings file into a journaled live write, and works out where
 * the tools' folders are. write_tool_file takes a write guard for the app, wraps the transform so
 * that it also notes whether the bytes changed, and hands the edit to mode::run_live_write; the
 * errors of both steps come back as text. program_plugin_folders gathers the folder set that a
 * PluginManagerContext carries.
 */
#include "services/plugins/manager.hpp"

#include <memory>
#include <vector>

#include "core/paths.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/codex/files.hpp"
#include "tools/grok/config.hpp"
#include "tools/mcode/mcode_config.hpp"
#include "tools/openclaw/openclaw_config.hpp"
#include "tools/pi/pi_config.hpp"

namespace tallowby::services::plugins {

std::expected<bool, std::string> write_tool_file(const PluginManagerContext& m,
                                                 std::string_view app,
                                                 const std::filesystem::path& file,
                                                 live::LiveTransform transform) {
  auto guard = mode::begin_live_write(m.app_dir, std::string(app), m.publish);
  if (!guard) {
    return std::unexpected(guard.error().display());
  }
  // Shared with the lambda, which moves away inside `files`; it stays false when the transform
  // fails or is not run.
  auto changed = std::make_shared<bool>(false);
  live::LiveEdit edit;
  edit.path = file;
  edit.transform = [transform = std::move(transform), changed](
                       const live::Path& target,
                       const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    // The transform may take what it is given; `current` stays for the comparison.
    live::OptBytes given = current;
    auto next = transform(target, given);
    // A file made where none was counts as changed; a transform that gives back equal bytes does
    // not.
    if (next) {
      *changed = current != *next;
    }
    return next;
  };
  std::vector<mode::PlannedFile> files;
  files.push_back(std::move(edit));
  auto written =
      mode::run_live_write(*guard, "apply", std::move(files), mode::PendingTarget{}, m.publish);
  if (!written) {
    return std::unexpected(written.error().display());
  }
  return *changed;
}

PluginToolFolders program_plugin_folders() {
  using models::AppType;
  const auto home = core::get_home_dir();
  PluginToolFolders f;
  f.home = home;
  f.claude_override = settings::config_dir_override(AppType::Claude);
  f.claude_dir = tools::claude_code::claude_config_dir(home);
  f.codex_dir = tools::codex::codex_config_dir(home, settings::config_dir_override(AppType::Codex));
  f.grok_dir =
      tools::grok::grok_config_dir(settings::config_dir_override(AppType::GrokBuild), home);
  f.mcode_dir = tools::mcode::mcode_data_dir();
  f.openclaw_dir =
      tools::openclaw::openclaw_dir(home, settings::config_dir_override(AppType::OpenClaw));
  // pi_agent_dir can come back without a folder; `.pi/agent` under home then takes its place, so
  // the caller has no error to handle.
  auto pi = tools::pi::pi_agent_dir();
  f.pi_dir = pi ? *pi : home / ".pi" / "agent";
  f.agy_dir = tools::antigravity::current_agy_config_dir();
  return f;
}

}  // namespace tallowby::services::plugins
