#pragma once
// Running a tool's own plugin command line for the plugin manager: the program and the
// configuration-folder variables of each tool, the captured run with its time limit, the
// lenient reading of JSON output, the Node.js crash line, marketplace listing and refresh.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "services/tool_ops.hpp"

namespace tallowby::services::plugins {

enum class PluginTool { Claude, Codex, Grok, Mcode, Openclaw, Pi, Agy };
// "claude", "codex", "grok", "mcode", "openclaw", "pi", "agy": the program run and the name
// in messages.
std::string_view plugin_tool_program(PluginTool tool);
// The interface's name of the tool: as the program, except "grokbuild" for Grok Build.
std::string_view plugin_tool_wire(PluginTool tool);

// How one tool is run: its configuration-folder variables and working folder.
struct PluginCliContext {
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
  // Used when the working folder is missing and cannot be made.
  std::optional<std::filesystem::path> fallback_dir;
};

// Claude Code gets CLAUDE_CONFIG_DIR only for a folder override other than ~/.claude; Codex
// CODEX_HOME and Grok Build GROK_HOME with their folders, which are also the working folders.
struct PluginToolFolders {
  std::filesystem::path home;
  std::optional<std::filesystem::path> claude_override;
  std::filesystem::path claude_dir;
  std::filesystem::path codex_dir;
  std::filesystem::path grok_dir;
  std::filesystem::path mcode_dir;
  std::filesystem::path openclaw_dir;
  std::filesystem::path pi_dir;
  std::filesystem::path agy_dir;  // the configuration root; the CLI folder is the working folder
};
PluginCliContext plugin_cli_context(PluginTool tool, const PluginToolFolders& folders);

inline constexpr std::chrono::seconds kListTimeout{90};
inline constexpr std::chrono::seconds kMarketplaceUpdateTimeout{300};
inline constexpr std::string_view kCliNotInstalled = "PLUGIN_CLI_NOT_INSTALLED";

// One run: "PLUGIN_CLI_NOT_INSTALLED" when the program is missing or exits 127, "Command timed
// out" past the limit, otherwise the decoded output. A missing working folder is made once the
// program is found (the fallback folder is used when that fails); the time spent on that counts
// against the limit.
std::expected<PluginCliOutput, std::string> run_plugin_cli(PluginTool tool,
                                                           const PluginCliContext& context,
                                                           const std::vector<std::string>& args,
                                                           std::chrono::seconds timeout);

// The whole trimmed text as JSON, else the last line that is a JSON object or array, else the
// one value starting at the first "{" or "["; none otherwise.
std::optional<json::Value> parse_cli_json_output(std::string_view text);
// The first line (trimmed) that begins with "{" or "[" and is one JSON value on its own.
std::optional<json::Value> first_json_line(std::string_view text);

// A run whose standard output is JSON: the failure text of an unsuccessful exit, or
// "Unexpected output from `{program} {args}`".
std::expected<json::Value, std::string> run_tool_cli_json(PluginTool tool,
                                                          const PluginCliContext& context,
                                                          const std::vector<std::string>& args,
                                                          std::chrono::seconds timeout);

// The first trimmed line naming a JavaScript error ("TypeError: ...", "SyntaxError [X]: ..."):
// the name before ":" (cut at " [") is 5 to 40 ASCII letters or digits ending in "Error".
std::optional<std::string_view> node_error_line(std::span<const std::string_view> lines);

// Non-empty, first an ASCII letter or digit, then ASCII letters, digits, "-", "." or "_".
bool is_plugin_name(std::string_view text);
// "Invalid plugin id: {}" unless both sides of the first "@" are plugin names.
std::optional<std::string> validate_plugin_at_marketplace_id(std::string_view id);
// The id rule of each tool (Pi: its package-source rule); the error is "Invalid plugin id: {}".
std::optional<std::string> validate_plugin_id(PluginTool tool, std::string_view id);

// The three readings of a finished run. Plain: a successful exit is {changed}; JSON: the value
// of a successful exit (null when it printed none); outcome: an object whose "outcome" is "ok",
// else "PLUGIN_NEEDS_TERMINAL_CONFIRM", the object's "message" or the failure text.
std::expected<PluginActionResult, std::string> run_plugin_cli_plain(
    PluginTool tool, const PluginCliContext& context, const std::vector<std::string>& args,
    std::chrono::seconds timeout);
std::expected<json::Value, std::string> read_plugin_cli_json(const PluginCliOutput& output);
std::expected<json::Value, std::string> read_plugin_cli_outcome(const PluginCliOutput& output);
inline constexpr std::string_view kNeedsTerminalConfirm = "PLUGIN_NEEDS_TERMINAL_CONFIRM";

struct MarketplaceEntry {
  std::string name;
  std::optional<std::string> source;
  std::optional<std::string> location;
  bool removable = true;  // Codex: declared in config.toml
  json::Value to_json() const;
  friend bool operator==(const MarketplaceEntry&, const MarketplaceEntry&) = default;
};

// The tool's `plugin marketplace list --json` output as entries (Codex reads its declared
// marketplaces from `codex_config_text`); unexpected shapes give no entries.
std::vector<MarketplaceEntry> marketplace_entries(PluginTool tool, const json::Value& output,
                                                  std::string_view codex_config_text);
// Runs the listing (90 s); only claude, codex and grok have marketplaces.
std::expected<std::vector<MarketplaceEntry>, std::string> list_tool_marketplaces(
    PluginTool tool, const PluginCliContext& context, std::string_view codex_config_text);

// `plugin marketplace update <name> --json` (300 s) read as an outcome: "{name}: {error}" when
// it failed, else none.
std::optional<std::string> refresh_marketplace(PluginTool tool, const PluginCliContext& context,
                                               std::string_view name);

}  // namespace tallowby::services::plugins
