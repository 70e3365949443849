#pragma once
// The Claude Code terminal of one provider: a settings file handed over with "--settings" that
// holds the provider's env (and blanks every live key the provider does not set), 0600 in a
// fresh 0700 folder of the private temporary folder, removed once the tool has ended.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/terminal/launch_plan.hpp"

namespace tallowby::services::terminal {

// The kind of a live top-level value, for the blank that hides it.
enum class MaskedKind { String, Array, Object, Other };

// Live Claude Code settings this terminal must hide.
struct MaskedLiveKeys {
  std::vector<std::string> env_keys;
  std::vector<std::pair<std::string, MaskedKind>> top_level;
};

// At most the first 48 of the id's ASCII letters, digits, "_" and "-".
std::string settings_file_id(std::string_view provider_id);

// The settings file's content: masked top-level keys blanked, then "env", then "modelPicker".
json::Value claude_terminal_settings(const std::vector<std::pair<std::string, std::string>>& env,
                                     std::string_view provider_name, const MaskedLiveKeys& masks);

// `make_dir` gives the fresh private folder for the file (make_private_temp_subdir in the
// program).
std::expected<TerminalLaunchSpec, std::string> prepare_claude_terminal(
    const std::vector<std::pair<std::string, std::string>>& env, std::string_view provider_id,
    std::string_view provider_name, const MaskedLiveKeys& masks,
    const std::function<Result<std::filesystem::path>()>& make_dir);

}  // namespace tallowby::services::terminal
