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

std::expected<void, std::string> launch_program_in_terminal(
    const TerminalLauncher& launcher, const std::filesystem::path& program,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::vector<std::string>& remove,
    const std::optional<std::filesystem::path>& exit_code_file) {
  LauncherSpec spec{.program = program.string(), .args = args};
  for (const auto& name : remove) {
    spec.env.push_back({name, std::nullopt});
  }
  for (const auto& [name, value] : env) {
    spec.env.push_back({name, value});
  }
  return launch_through_launcher(launcher,
                                 {.spec = std::move(spec), .exit_code_file = exit_code_file});
}

std::expected<void, std::string> launch_agy_login_terminal(
    const TerminalLauncher& launcher, const std::optional<std::filesystem::path>& agy,
    const std::optional<std::filesystem::path>& exit_code_file,
    const std::optional<std::string>& proxy_url) {
  std::vector<std::pair<std::string, std::string>> env;
  if (proxy_url) {
    env = proxy::proxy_env_for_child(*proxy_url, true, {}, proxy::own_env_has_no_proxy());
  }
  if (!agy) {
    return std::unexpected(AppError::localized("agy.account.agy_not_found",
                                               "未找到 Antigravity CLI（agy）。请先安装它，再点「添加账号」。",
                                               "No Antigravity CLI (agy) was found. Install it "
                                               "first, then add the account again.")
                               .display());
  }
  if (exit_code_file) {
    std::error_code ec;
    std::filesystem::remove(*exit_code_file, ec);
  }
  return launch_program_in_terminal(launcher, *agy, {}, env,
                                    {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL"}, exit_code_file);
}

std::vector<std::string> hermes_dashboard_argv() { return {"hermes", "dashboard"}; }

std::vector<std::string> codebuddy_login_argv(const std::optional<std::filesystem::path>& found) {
  return {found ? found->string() : std::string("codebuddy")};
}

std::expected<void, std::string> open_hermes_dashboard_terminal(
    const TerminalLauncher& launcher, const std::optional<std::string>& proxy_url,
    const std::filesystem::path& home) {
  return launch_command_in_terminal(launcher, hermes_dashboard_argv(), "hermes_dashboard",
                                    proxy_url, home);
}

std::expected<void, std::string> open_codebuddy_login_terminal(
    const TerminalLauncher& launcher, const std::optional<std::filesystem::path>& codebuddy,
    const std::optional<std::string>& proxy_url, const std::filesystem::path& home) {
  return launch_command_in_terminal(launcher, codebuddy_login_argv(codebuddy), "codebuddy_login",
                                    proxy_url, home);
}

void rekey_provider_models(json::Value& settings_config, std::string_view prefix) {
  if (!settings_config.is_object()) {
    return;
  }
  auto it = settings_config.find("models");
  if (it == settings_config.end() || !it->is_object()) {
    return;
  }
  json::Value rekeyed = json::Value::object();
  for (auto& [key, value] : it->items()) {
    rekeyed[fmt::format("{}/{}", prefix, key)] = std::move(value);
  }
  *it = std::move(rekeyed);
}

}  // namespace tallowby::services::terminal
