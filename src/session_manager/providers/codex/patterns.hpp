#pragma once
// Small fixed rules of the Codex readers: status words, the shown form of a command, time
// stamps, the IDE-request section of a user text, and the patterns (session id in a file name,
// calls inside code-mode "exec" code) compiled once per process. Used by the loader, the
// listing and the session-summary code.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers::codex {

// The one mapping of Codex's status words; none when there is no status.
std::optional<ToolResultStatus> codex_result_status(std::optional<std::string_view> status);
// "sh", "bash", "zsh", "fish" or "dash" after the last "/".
bool is_posix_shell_name(std::string_view name);
// The command as shown: a `shell -c script` is its script; a list is joined with spaces.
std::optional<std::string> codex_command_text(const json::Value* command);
std::optional<std::int64_t> parse_rfc3339_millis(std::optional<std::string_view> text);
// The request under a "My request for Codex" heading of an IDE context text.
std::optional<std::string> extract_ide_request(std::string_view text);
// The first UUID in the text.
std::optional<std::string> find_codex_uuid(std::string_view text);

struct ExecCodeCalls {
  std::vector<std::string> commands;    // decoded, non-blank, in order
  std::optional<std::string> workdir;   // first match
  std::optional<std::string> mcp_tool;  // first match, "mcp__" included
};
ExecCodeCalls scan_exec_code(std::string_view code);

}  // namespace tallowby::session_manager::providers::codex
