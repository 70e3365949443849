#include "services/terminal/terminals.hpp"

#include <fmt/format.h>

#include "proxy/child_proxy_env.hpp"

namespace tallowby::services::terminal {

TerminalLaunchSpec prepare_claude_account_terminal(
    const std::optional<std::filesystem::path>& config_dir) {
  TerminalLaunchSpec spec{.program = "claude", .tool = "claude"};
  for (auto name : kClaudeAccountClearedVars) {
    spec.env.push_back({std::string(name), std::nullopt});
  }
  if (config_dir) {
    spec.env.push_back({"CLAUDE_CONFIG_DIR", config_dir->string()});
    spec.config_path = *config_dir;
    spec.banner = "Using this Claude account's config directory:";
  } else {
    spec.env.push_back({"CLAUDE_CONFIG_DIR", std::nullopt});
    spec.banner = "Using this Claude account via Claude Code's current sign-in.";
  }
  return spec;
}

std::expected<void, std::string> launch_in_terminal(const TerminalLauncher& launcher,
                                                    const TerminalLaunchSpec& spec,
                                                    const std::optional<std::string>& cwd) {
  std::optional<std::filesystem::path> dir;
  if (cwd) {
    dir = *cwd;
  }
  return launch_through_launcher(launcher, {.spec = to_launcher_spec(spec, dir), .cwd = dir});
}

std::expected<void, std::string> launch_command_in_terminal(
    const TerminalLauncher& launcher, const std::vector<std::string>& argv, std::string_view label,
    const std::optional<std::string>& proxy_url, const std::filesystem::path& home) {
  if (argv.empty()) {
    return std::unexpected(std::string("empty command"));
  }
  LauncherSpec spec{.program = argv.front(),
                    .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                    .cwd = home.string(),
                    .banner = fmt::format("[tallowby] Starting: {}\n", label),
                    .pause = true,
                    .exit_line = "[tallowby] Command exited. Press any key to close."};
  if (proxy_url) {
    for (auto& [name, value] :
         proxy::proxy_env_for_child(*proxy_url, false, {}, false)) {
      spec.env.push_back({name, value});
    }
  }
  return launch_through_launcher(launcher, {.spec = std::move(spec), .cwd = home});
}

}  // namespace tallowby::services::terminal
