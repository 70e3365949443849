#pragma once
// Claude Code's global configuration as the quota queries read it: which account Claude Code
// is signed in to, and the usage snapshot it keeps per account (`cachedUsageUtilization`),
// which answers for a sign-in whose token has lapsed. Only read, never written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::tools::claude_code {

// `.config.json` in `config_dir` when that is an existing non-empty regular file, else
// `.claude.json` in the home directory.
std::filesystem::path claude_global_config_path(const std::filesystem::path& config_dir,
                                                const std::filesystem::path& home);

// `oauthAccount.accountUuid` of the global configuration in the default folder (no override).
std::optional<std::string> current_claude_account_uuid(const std::filesystem::path& home);

struct CachedClaudeUsage {
  json::Value utilization;
  std::int64_t fetched_at_ms = 0;
};

// `cachedUsageUtilization` of the file when its `accountUuid` equals `account_key` and its
// `fetchedAtMs` is a number (a fraction is cut off); none when anything is missing or the file
// does not read.
std::optional<CachedClaudeUsage> read_cached_claude_usage(const std::filesystem::path& file,
                                                          std::string_view account_key);

}  // namespace tallowby::tools::claude_code
