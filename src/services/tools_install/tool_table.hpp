#pragma once
// The seventeen managed tools as installable software: ids, display names, npm packages and
// install arguments, dist-tags worth consulting and self-update arguments, compiled in and
// read-only. Discovery, the version report, the lifecycle actions and the tool runner look
// their rows up here.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::services::tools_install {

struct ToolSpec {
  std::string_view id;
  std::string_view display_name;
  std::string_view npm_install_args;  // empty, or starting with one blank
  std::vector<std::string_view> extra_dist_tags;
  std::optional<std::string_view> npm_package;
  std::optional<std::string_view> self_update_args;
  bool npm_command_offered = true;
};

// The rows in table order.
std::span<const ToolSpec> tool_table();
// The row whose id equals `id` byte for byte.
const ToolSpec* find_tool_spec(std::string_view id);
// The row used where a caller must have one: empty id, "Unknown", no package.
const ToolSpec& fallback_tool_spec();
// `find_tool_spec`, else the fallback row.
const ToolSpec& tool_spec_or_fallback(std::string_view id);

// The executable's base name: "qodercli" for "qoder", "qoderclicn" for "qodercn", else the id.
std::string tool_command_name(std::string_view id);

// The ids of the table that occur in `requested`, in table order, each once.
std::vector<std::string> select_tools(const std::vector<std::string>& requested);

struct NpmTarget {
  std::optional<std::string> package;
  std::string install_args;
  friend bool operator==(const NpmTarget&, const NpmTarget&) = default;
};

inline constexpr std::string_view kOpenCodeCliPackage = "@opencode/cli";
inline constexpr std::string_view kOpenCodeCliInstallArgs =
    " --ignore-scripts=false --include=optional --allow-scripts=@opencode/cli";

// "/" separators and ASCII lower case contain "node_modules/@opencode/cli/".
bool is_opencode_cli_path(std::string_view text);
// Parses as a version whose major number is above 1.
bool is_opencode_cli_version(std::string_view version);
NpmTarget npm_target_for_version(std::string_view id, const std::optional<std::string>& version);
// For OpenCode, the CLI package when the path (or the launcher script's text) points into it.
NpmTarget npm_target_for_installation(std::string_view id, const std::string& path);

// "npm i -g <package>@latest<install args>" when the row has a package and offers the command.
std::optional<std::string> manual_npm_install_command(const ToolSpec& spec);

}  // namespace tallowby::services::tools_install
