#pragma once
// The one place that starts a managed tool's own program for other parts of the program
// (model lists, plugins, sign-in, usage): the tool is looked up in the table, its default
// installation located, the arguments checked as shell-safe words, the environment items
// checked, PATH set to the executable's folder and the effective PATH, and the run bounded with
// the process group killed after its time limit. Blocking.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/spawn.hpp"
#include "services/tools_install/discovery.hpp"

namespace tallowby::services::tools_install {

struct ToolRunRequest {
  std::string tool;  // a tool id of the table
  std::vector<std::string> args;
  std::optional<std::chrono::milliseconds> timeout;  // none: no limit
  // Added to the inherited environment in this order; an item named PATH replaces the PATH.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
};

// Non-empty, only ASCII letters, digits and + - . / : @ _.
bool is_shell_safe_word(std::string_view text);

// The executable of the default installation, else for Claude Code the copy Claude Desktop
// carries, else the lookup's error text.
std::expected<std::filesystem::path, std::string> locate_native_tool(const ToolHost& host,
                                                                     std::string_view tool);
// "Unsupported tool: {}", the lookup's error text, or nothing when the executable is found.
std::optional<std::string> check_native_tool_available(const ToolHost& host, std::string_view tool);

// The command that runs the tool with `args` (PATH set to its folder and the effective PATH),
// for callers that start and handle the child themselves.
std::expected<platform::CapturedRun, std::string> resolve_native_tool_executable(
    const ToolHost& host, std::string_view tool, std::vector<std::string> args);

// Runs the tool and captures its output; a non-zero exit status is an answer, not an error.
// Errors: "Unsupported tool: {}", "Invalid tool command arguments", "Invalid Antigravity
// configuration directory", "invalid env for {}", the lookup's texts, "Invalid {} executable
// path", "Failed to run tool: {}", "Command timed out after {}s".
std::expected<platform::CapturedOutput, std::string> run_tool_cli(const ToolHost& host,
                                                                  const ToolRunRequest& request);

}  // namespace tallowby::services::tools_install
