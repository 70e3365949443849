#pragma once
// Small per-tool operations that read one tool's file or run one tool's program and turn the
// result into a value: the Claude Code plan from its credentials file, Antigravity plugin
// install/removal, OpenCode's model list, and the locations of the DeepSeek Harness session
// logs and the WorkBuddy account store. Program runs go through injected runners so the
// command bodies can be driven without the real tools.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tallowby::services {

// ---- Claude Code plan -----------------------------------------------------------------------

struct ClaudeDefaultPlan {
  std::string subscription_type;               // trimmed, never empty
  std::optional<std::string> rate_limit_tier;  // trimmed, never empty when present
  // {"subscriptionType": ..., "rateLimitTier": ... or null}
  json::Value to_json() const;
  bool operator==(const ClaudeDefaultPlan&) const = default;
};

// Reads "<claude_config_dir>/.credentials.json". Any problem (missing, unreadable, not JSON,
// wrong shape, blank values) means no plan. Nothing is logged or written.
std::optional<ClaudeDefaultPlan> read_claude_default_plan(
    const std::filesystem::path& claude_config_dir);

// ---- plugin runs ----------------------------------------------------------------------------

// A finished plugin program run: decoded output and whether it exited with status 0.
struct PluginCliOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

// Runs the tool's plugin program with `args` within `timeout`; the error is the runner's own
// text (not installed, could not start, timed out).
using PluginCliRunner = std::function<std::expected<PluginCliOutput, std::string>(
    const std::vector<std::string>& args, std::chrono::seconds timeout)>;

struct PluginActionResult {
  bool changed = false;
  std::optional<std::string> message;
  bool needs_configuration = false;
  // {"changed", "message" (null when absent), "needsConfiguration" (only when true)}
  json::Value to_json() const;
  bool operator==(const PluginActionResult&) const = default;
};

// The error text of an unsuccessful run: a Node.js crash summary, else the cleaned lines of
// standard error, else of standard output, else "Command failed"; at most 10 lines and 800
// characters.
std::string plugin_cli_failure_text(const PluginCliOutput& output);
// "PLUGIN_IN_USE" when the failure text says the plugin is in use, else the failure text.
std::string agy_plugin_error_text(const PluginCliOutput& output);

inline constexpr std::chrono::seconds kAgyInstallTimeout{300};
inline constexpr std::chrono::seconds kAgyUninstallTimeout{60};

// `agy plugin install <id>`; needsConfiguration when the first output line says
// "disabled until".
std::expected<PluginActionResult, std::string> agy_install_plugin(std::string_view plugin_id,
                                                                  const PluginCliRunner& run);
// `agy plugin uninstall <id>`; the output is not inspected.
std::expected<PluginActionResult, std::string> agy_uninstall_plugin(std::string_view plugin_id,
                                                                    const PluginCliRunner& run);

// ---- tool program runs ----------------------------------------------------------------------

struct ToolCliRequest {
  std::string tool;
  std::vector<std::string> args;
  std::chrono::seconds timeout{0};
  std::vector<std::pair<std::string, std::string>> env;  // applied in this order
  std::filesystem::path working_dir;
};

struct ToolCliOutput {
  int exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

using ToolCliRunner =
    std::function<std::expected<ToolCliOutput, std::string>(const ToolCliRequest& request)>;
// The managed tools' own runner (`provider::run_tool_cli`), its failure as display text.
ToolCliRunner managed_tool_cli_runner();

// Captured output as text: UTF-8 as it is; else converted from the character set the locale
// names (LC_ALL, LC_CTYPE, LANG) when every byte belongs to it; else U+FFFD for each bad byte.
std::string decode_process_output(std::string_view bytes);

// ---- OpenCode models ------------------------------------------------------------------------

struct OpenCodeModelId {
  std::string provider_id;
  std::string model_id;
  json::Value to_json() const;  // {"providerId", "modelId"}
  auto operator<=>(const OpenCodeModelId&) const = default;
};

inline constexpr std::chrono::seconds kOpenCodeModelsTimeout{20};

// Lines of the form provider "/" model (provider of [A-Za-z0-9._-], model without white space
// or control characters), sorted by provider then model, without duplicates.
std::vector<OpenCodeModelId> parse_opencode_models_output(std::string_view text);
// Runs `opencode models` in the configuration directory, with OPENCODE_CONFIG_DIR and
// OPENCODE_DISABLE_PROJECT_CONFIG=true set.
std::expected<std::vector<OpenCodeModelId>, std::string> list_opencode_models(
    const std::filesystem::path& opencode_config_dir, const ToolCliRunner& run);

// ---- DeepSeek Harness files -----------------------------------------------------------------

// The folder whose session logs the usage import reads: "<dsh_home>/sessions".
std::filesystem::path dsh_session_logs_dir(const std::filesystem::path& dsh_home);

}  // namespace tallowby::services
