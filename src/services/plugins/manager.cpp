#include "services/plugins/manager.hpp"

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

PluginToolFolders program_plugin_folders() {
  using models::AppType;
  const auto home = core::get_home_dir();
  PluginToolFolders f;
  f.home = home;
  f.claude_override = settings::config_dir_override(AppType::Claude);
  f.claude_dir = tools::claude_code::claude_config_dir(home);
  f.codex_dir = tools::codex::codex_config_dir(home, settings::config_dir_override(AppType::Codex));
  f.grok_dir = tools::grok::grok_config_dir(settings::config_dir_override(AppType::GrokBuild), home);
  f.mcode_dir = tools::mcode::mcode_data_dir();
  f.openclaw_dir =
      tools::openclaw::openclaw_dir(home, settings::config_dir_override(AppType::OpenClaw));
  auto pi = tools::pi::pi_agent_dir();
  f.pi_dir = pi ? *pi : home / ".pi" / "agent";
  f.agy_dir = tools::antigravity::current_agy_config_dir();
  return f;
}

}  // namespace tallowby::services::plugins
