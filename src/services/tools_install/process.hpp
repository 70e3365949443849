#pragma once
// What every child of the tool layer shares: the effective PATH (our own PATH, the persistent
// environment's PATH assignments, fnm's default alias), the failure text of a failed command,
// the bounded `--version` run and the tool environment (always native here: there is no WSL).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env_sources.hpp"
#include "platform/spawn.hpp"

namespace tallowby::services::tools_install {

// The time limit of every version probe and PATH lookup.
inline constexpr std::chrono::seconds kProbeTimeout{10};

// "$NAME" and "${NAME}" expanded: our own environment first (its value taken as it is), then
// the persistent user assignments, then the system ones (their values expanded in turn, at most
// 32 levels deep, a name never inside its own expansion). Unknown names stay as written.
std::string expand_env_refs(std::string_view text, const platform::EnvSource& source,
                            std::vector<std::string>& stack);

// fnm's "aliases/default/bin" folders: $FNM_DIR, ~/.local/share/fnm and ~/.fnm (without
// duplicates, in this order).
std::vector<std::filesystem::path> fnm_default_dirs(const std::optional<std::string>& fnm_dir,
                                                    const std::filesystem::path& home);

// Our PATH, then the PATH assignments of ~/.config/environment.d/*.conf and /etc/environment
// (expanded), then fnm's default folders that exist: ":"-joined, each folder once, in order of
// first appearance.
std::string effective_path(const platform::EnvSource& source);
// The same over the real files (read afresh on every call).
std::string effective_path();

// The folder of `executable`, ":" and `path`.
std::string path_with_folder_of(const std::filesystem::path& executable, std::string_view path);

// The last `n` lines (split at line feeds), joined with line feeds.
std::string last_lines(std::string_view text, std::size_t n);

// Nothing for exit status 0; else the trimmed standard error (or output) reduced to its last 8
// lines, npm's EEXIST pair with its hint, or "命令执行失败 (exit code: Some(N))".
std::optional<std::string> describe_command_failure(const platform::CapturedOutput& out);

// "Command timed out after {}s".
std::string timed_out_text(std::chrono::seconds limit);

// Runs `executable --version` with PATH set to `path`, standard input closed, within
// kProbeTimeout (the process group killed after it). The error is the start failure's text or
// the time-out text.
std::expected<platform::CapturedOutput, std::string> run_version_bounded(
    const platform::CapturedRunner& run, const std::filesystem::path& executable,
    const std::string& path);

// The WSL distribution that holds a tool: never one here (WSL does not exist on this system).
std::optional<std::string> tool_wsl_distro(std::string_view tool);
// "windows": the interface's word for a tool that runs natively.
inline constexpr std::string_view kNativeEnvType = "windows";

}  // namespace tallowby::services::tools_install
