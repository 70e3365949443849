#pragma once
// The terminals opened by other flows: a prepared launch, a fixed command with a start banner and a
// key wait (the Hermes dashboard, the CodeBuddy sign-in), and the Claude Code terminal of a saved
// Claude account.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/terminal/launch_plan.hpp"
#include "services/terminal/launcher.hpp"

namespace tallowby::services::terminal {

// The variables a Claude account terminal clears, so that Claude Code takes no key, endpoint or
// cloud backend from the program's own environment.
inline constexpr std::string_view kClaudeAccountClearedVars[] = {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL",
    "ANTHROPIC_CUSTOM_HEADERS",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
    "CLAUDE_CODE_OAUTH_SCOPES",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_GATEWAY",
    "CLAUDE_CODE_USE_MANTLE",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
    "CLAUDE_SECURESTORAGE_CONFIG_DIR",
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
};

// Never fails: the account's folder, or Claude Code's current sign-in when there is none.
TerminalLaunchSpec prepare_claude_account_terminal(
    const std::optional<std::filesystem::path>& config_dir);

// Opens the launch in a terminal; its temporary files are removed when it fails.
std::expected<void, std::string> launch_in_terminal(const TerminalLauncher& launcher,
                                                    const TerminalLaunchSpec& spec,
                                                    const std::optional<std::string>& cwd);

// Runs `argv` (program first) in the home folder with the banner "[tallowby] Starting: {label}",
// then waits for a key. The global proxy is handed over without SOCKS.
std::expected<void, std::string> launch_command_in_terminal(
    const TerminalLauncher& launcher, const std::vector<std::string>& argv, std::string_view label,
    const std::optional<std::string>& proxy_url, const std::filesystem::path& home);

// Starts `program` with `args` in a terminal, with `env` set and the `remove` names cleared; the
// exit code (or "closed") lands in `exit_code_file` when one is given.
std::expected<void, std::string> launch_program_in_terminal(
    const TerminalLauncher& launcher, const std::filesystem::path& program,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env,
    const std::vector<std::string>& remove,
    const std::optional<std::filesystem::path>& exit_code_file);

// The Antigravity sign-in terminal: agy without GEMINI_API_KEY and GOOGLE_GEMINI_BASE_URL, with
// the global proxy (SOCKS allowed; the no-proxy pair only when the program's environment has
// none). Any earlier exit-code file is removed first.
std::expected<void, std::string> launch_agy_login_terminal(
    const TerminalLauncher& launcher, const std::optional<std::filesystem::path>& agy,
    const std::optional<std::filesystem::path>& exit_code_file,
    const std::optional<std::string>& proxy_url);

// The Hermes dashboard: "hermes dashboard" (tools live on this system, never inside WSL).
std::vector<std::string> hermes_dashboard_argv();
// The CodeBuddy sign-in: the first usable CodeBuddy executable, else "codebuddy" on the PATH.
std::vector<std::string> codebuddy_login_argv(const std::optional<std::filesystem::path>& found);

// The bodies of the dashboard and sign-in commands: the label "hermes_dashboard" or
// "codebuddy_login", started in the home folder.
std::expected<void, std::string> open_hermes_dashboard_terminal(
    const TerminalLauncher& launcher, const std::optional<std::string>& proxy_url,
    const std::filesystem::path& home);
std::expected<void, std::string> open_codebuddy_login_terminal(
    const TerminalLauncher& launcher, const std::optional<std::filesystem::path>& codebuddy,
    const std::optional<std::string>& proxy_url, const std::filesystem::path& home);

// Moves every entry of the "models" object of `settings_config` under "<prefix>/<key>", keeping
// values and order; anything else is left as it is.
void rekey_provider_models(json::Value& settings_config, std::string_view prefix);

}  // namespace tallowby::services::terminal
