#pragma once
// Finding the Codex CLI copies of this machine (PATH, package managers, node version folders)
// and taking the bundled model list from the newest copy that answers. Every probe runs with a
// time limit, so a hung copy counts as failed instead of blocking its caller for good.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/spawn.hpp"

namespace tallowby::tools::codex {

// Where the search looks: environment variables (PATH, NVM_DIR, ...) and the home folder.
struct CliEnvironment {
  std::function<std::optional<std::string>(std::string_view name)> get;
  std::filesystem::path home;
};
// The process's environment and `home`.
CliEnvironment process_cli_environment(std::filesystem::path home);

using CliRunner = std::function<Result<platform::CapturedOutput>(const platform::CapturedRun&)>;

struct CliProbeLimits {
  std::chrono::milliseconds version{10'000};
  std::chrono::milliseconds models{60'000};
};

// Every candidate path in search order, without duplicates of the same text; the bare name
// "codex" stands for the PATH lookup.
std::vector<std::filesystem::path> codex_cli_candidates(const CliEnvironment& env);

// The last error message (none when no copy could be found at all).
struct CliModelsFailure {
  std::optional<std::string> message;
};
std::expected<json::Value, CliModelsFailure> read_codex_cli_models(
    const CliEnvironment& env, const CliRunner& runner = platform::run_captured,
    CliProbeLimits limits = {});

// The first version-looking token of the first five non-blank lines ("codex-cli 0.41.0").
std::optional<std::string> parse_cli_version_output(std::string_view text);
// One fold step: the trimmed candidate when it is a valid client version not lower than `best`.
std::string pick_latest_client_version(std::string best, std::string_view candidate);
// `start` (unchecked) folded with every candidate in order: the newest valid one, a later one
// winning a tie.
std::string newest_client_version(std::string start, std::span<const std::string> candidates);

// The versions of the Codex desktop app's copies; none are known on Linux.
std::vector<std::string> installed_codex_app_versions();
// The Codex CLI that comes with the Codex desktop app: `OpenAI/Codex/bin/codex` in the user's
// data folder ($XDG_DATA_HOME when absolute, else ~/.local/share), when it is an executable
// file. The last resort when no other copy of Codex is found.
std::optional<std::filesystem::path> find_codex_app_cli(const CliEnvironment& env);

}  // namespace tallowby::tools::codex
