#pragma once
// Claude Code's usage figures of a managed account: `claude -p /usage` run in the account's
// folder at most once every 600 s per account, one run at a time in the process, killed at 45 s.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.hpp"

namespace tallowby::services::accounts::claude {

using Path = std::filesystem::path;

inline constexpr std::chrono::seconds kClaudeUsageRefreshEvery{600};

// True when a refresh for the key started less than 600 s ago; otherwise, with `claim`, the key
// is stamped now.
bool claude_usage_refreshed_recently(const std::string& key, bool claim);

struct ClaudeUsageRun {
  // The command that runs Claude Code with the given arguments, or why it cannot be run (not
  // installed, say).
  std::function<std::expected<platform::CapturedRun, std::string>(std::vector<std::string>)>
      command;
  std::chrono::milliseconds kill_after{45'000};
  Path home;
  std::optional<std::string> global_proxy_url;
};
// Runs the ten-argument usage command for the key unless it ran lately; true when it ran.
bool refresh_claude_usage_cache(const std::string& key, const std::optional<Path>& config_dir,
                                const ClaudeUsageRun& run);

// The account service's refresh slot: the account located (Claude Code's default sign-in when
// it is that account, else its own folder), the cache refreshed, and for an account that is not
// the default one the login expiry its refreshed sign-in now has.
void refresh_claude_account_usage(const Path& app_dir, const Path& home, const std::string& id,
                                  const ClaudeUsageRun& run);

}  // namespace tallowby::services::accounts::claude
