/*
 * Checks a tool's WSL shell preference and builds the command lines for trying a command under
 * several flags. resolve_wsl_shell validates the shell by its last path segment, then takes the
 * given flag or picks one to suit the shell. shell_command_variants works independently of it,
 * using the user's $SHELL and appending to the caller's list.
 */
#include "models/wsl_shell.hpp"

#include <fmt/format.h>

#include <array>

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<WslShellPreferenceInput>& record_desc(Tag<WslShellPreferenceInput>) {
  using W = WslShellPreferenceInput;
  static const auto d = record<W>("WslShellPreferenceInput")
                            .field("wslShell", &W::wsl_shell, DefaultNone{})
                            .field("wslShellFlag", &W::wsl_shell_flag, DefaultNone{});
  return d;
}

Result<std::optional<WslShell>> resolve_wsl_shell(const WslShellPreferenceInput* preference) {
  if (preference == nullptr || !preference->wsl_shell) {
    return std::optional<WslShell>{};
  }
  const std::string& shell = *preference->wsl_shell;
  // "/usr/bin/zsh" is judged as "zsh"; a path ending in a slash leaves an empty name and is
  // refused. `name` views the preference's own string, so nothing is copied.
  const auto slash = shell.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(shell)
                                    : std::string_view(shell).substr(slash + 1);
  constexpr std::array<std::string_view, 5> kShells = {"bash", "zsh", "fish", "dash", "sh"};
  bool known = false;
  for (auto s : kShells) {
    known = known || s == name;
  }
  if (!known) {
    return fail(AppError::message(fmt::format("Invalid WSL shell: {}", shell)));
  }
  std::string flag;
  // A given flag is checked against the list but not against the shell, so "sh" with "-lic"
  // passes. A present but empty flag is an error, not a request for the default.
  if (preference->wsl_shell_flag) {
    flag = *preference->wsl_shell_flag;
    if (flag != "-c" && flag != "-lc" && flag != "-lic") {
      return fail(AppError::message(fmt::format("Invalid WSL shell flag: {}", flag)));
    }
  } else if (name == "sh" || name == "dash") {
    flag = "-c";
  } else if (name == "fish") {
    flag = "-lc";
  } else {
    flag = "-lic";
  }
  return std::optional<WslShell>(WslShell{shell, std::move(flag)});
}

void shell_command_variants(const std::vector<std::string>& flags, std::string_view command,
                            std::size_t bound, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < flags.size(); ++i) {
    std::string line = "\"${SHELL:-sh}\" " + flags[i] + " '" + std::string(command) + "'";
    // With two flags and a `bound` of 1, the first line is silenced and the second keeps its
    // errors; a `bound` of 2 or more would silence both.
    if (i < bound) {
      line += " 2>/dev/null";
    }
    out.push_back(std::move(line));
  }
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::WslShellPreferenceInput);
