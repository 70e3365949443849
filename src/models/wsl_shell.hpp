#pragma once
// The per-tool WSL shell preference the interface may send with the tool commands
// (`wslShellByTool`), and the check that turns it into the shell and flag to run with.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct WslShellPreferenceInput {
  std::optional<std::string> wsl_shell;
  std::optional<std::string> wsl_shell_flag;
  friend bool operator==(const WslShellPreferenceInput&, const WslShellPreferenceInput&) = default;
};
const RecordDesc<WslShellPreferenceInput>& record_desc(Tag<WslShellPreferenceInput>);

using WslShellByTool = std::map<std::string, WslShellPreferenceInput>;

struct WslShell {
  std::string shell;  // as given (a name or a path)
  std::string flag;   // "-c", "-lc" or "-lic"
  friend bool operator==(const WslShell&, const WslShell&) = default;
};

// The shell and flag for one tool. None (the default way) when the preference is absent or
// names no shell. The shell's last path segment must be bash, zsh, fish, dash or sh ("Invalid
// WSL shell: {}"); a given flag must be -c, -lc or -lic ("Invalid WSL shell flag: {}"); a
// missing flag follows the shell (-c for sh and dash, -lc for fish, -lic otherwise).
Result<std::optional<WslShell>> resolve_wsl_shell(const WslShellPreferenceInput* preference);

// One command line per flag for `sh -c` inside WSL: "${SHELL:-sh}" <flag> '<command>', with
// " 2>/dev/null" after those at a position below `bound`, so that only the last attempt shows
// its errors. The command must hold no single quote.
void shell_command_variants(const std::vector<std::string>& flags, std::string_view command,
                            std::size_t bound, std::vector<std::string>& out);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::WslShellPreferenceInput);
