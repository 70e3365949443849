#pragma once
// What a provider or account terminal runs, and the checks every terminal shares: the working
// folder, the extra arguments, the permission-skip flag and the outbound-proxy variables.
// Arguments travel as argv words and values as environment variables of the tool, so nothing
// the user typed is ever read by a shell.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "services/terminal/launch_channel.hpp"

namespace tallowby::services::terminal {

inline constexpr std::size_t kMaxExtraArgs = 16;

struct TerminalLaunchSpec {
  std::string program;            // "claude", "codex", ... or a path
  std::vector<std::string> args;  // after the program
  std::vector<EnvEntry> env;
  std::vector<std::filesystem::path> temp_files;  // removed once the tool has ended
  std::vector<EnvEntry> proxy_env;
  std::optional<std::filesystem::path> config_path;
  std::string banner;
  std::string tool;  // "claude", "codex", "grok", "copilot" or "agy"
};

// What the launcher receives: env, then proxy_env; the banner, and the banner's config path after it.
LauncherSpec to_launcher_spec(const TerminalLaunchSpec& spec,
                              const std::optional<std::filesystem::path>& cwd);

// Removes the launch's temporary files, ignoring failures.
void remove_spec_temp_files(const TerminalLaunchSpec& spec);

// A code point below 32 or from 127 to 159.
bool has_control_character(std::string_view s);

// Blank or absent: none (the terminal's default folder); else the canonical folder.
std::expected<std::optional<std::string>, std::string> validate_terminal_cwd(
    const std::optional<std::string>& dir);

// The extra arguments typed by the user, split like a shell would split words in quotes
// (no escapes); at most 16.
std::expected<std::vector<std::string>, std::string> split_extra_args(
    const std::optional<std::string>& text);

// Appends the extra arguments to the launch's argv (the control-character and count rules are
// checked again, for callers that did not split them here).
std::expected<void, std::string> check_terminal_args(TerminalLaunchSpec& spec,
                                                     const std::vector<std::string>& args);

// The tool's flag that skips permission prompts.
std::string_view permission_skip_flag_of(std::string_view tool);
void permission_skip_flag(TerminalLaunchSpec& spec);

// The provider's string "env" entries in order (plus "GEMINI_API_KEY" from "api_key" for gemini
// and "OPENAI_API_KEY" from "auth" for codex).
std::vector<std::pair<std::string, std::string>> provider_env_vars(const json::Value& settings,
                                                                   std::string_view app);

// The outbound-proxy variables for the tool, unless the provider's env or the launch already sets
// HTTP_PROXY, HTTPS_PROXY or ALL_PROXY (any letter case); names already present are skipped.
// SOCKS is allowed, and the no-proxy pair left out for agy.
void add_proxy_env(TerminalLaunchSpec& spec, const json::Value* provider_env,
                   const std::optional<std::string>& proxy_url);

}  // namespace tallowby::services::terminal
